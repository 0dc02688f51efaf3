// The demonstration's progress handlers.
#ifndef QVFS_EXAMPLES_TERMINAL_PROGRESS_H
#define QVFS_EXAMPLES_TERMINAL_PROGRESS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qvfs_globals/progress_callback.h"

namespace qvfs_example {

using qv::shared::fs::FSProgressCallback;

// Shows progress on `out`: on a terminal, one bar redrawn in place with the
// phase, percentage, bytes done of all, rate and time left, never wider than
// the terminal less one column (so that it never wraps) and cleared whole
// before each redraw; elsewhere, and on a terminal that does not say how wide
// it is (0 columns), plain lines, one a second at most. Answers false once
// `interrupted` is set (by the demonstration's signal handlers), which asks
// the reporter to stop; the bar's row is then erased at the end. Text from
// the reporter is printed through terminal_safe().
class TerminalProgress final : public FSProgressCallback {
 public:
  TerminalProgress(std::FILE* out, bool is_terminal, const std::atomic<bool>& interrupted);

  // Installs a SIGWINCH handler that makes every TerminalProgress read its
  // terminal's width again at its next redraw.
  static void follow_window_size();

  bool notify_begin(void* context, PROGRESS_TYPE type, const char* text1, const char* text2) override;
  bool notify_begin_phase(void* context, int value1, int value2, const char* text) override;
  bool notify_pos(void* context, std::int64_t done, std::int64_t total) override;
  bool notify_alive(void* context) override;
  void notify_end(void* context) override;

 private:
  using Clock = std::chrono::steady_clock;

  bool go_on() const { return !interrupted_.load(std::memory_order_relaxed); }
  // A bar needs a terminal whose width is known.
  bool bar() const { return is_terminal_ && columns_ > 0; }
  void draw(bool force);
  void redraw_line(const std::string& line);
  void end_row();

  std::FILE* const out_;
  const bool is_terminal_;
  const std::atomic<bool>& interrupted_;
  std::string phase_ = "starting";
  std::int64_t done_ = 0, total_ = 0;
  Clock::time_point phase_start_{}, last_draw_{};
  unsigned spins_ = 0;
  bool row_open_ = false;     // a bar is drawn on the cursor's row
  std::size_t columns_ = 0;   // the terminal's width when last asked, 0 when unknown
};

// Answers false from notify_pos once `limit` bytes are done.
class StopAfter final : public FSProgressCallback {
 public:
  explicit StopAfter(std::int64_t limit) : limit_(limit) {}
  bool notify_pos(void*, std::int64_t done, std::int64_t) override { return done < limit_; }

 private:
  const std::int64_t limit_;
};

// "12.3 MiB", "512 B".
std::string format_bytes(std::int64_t bytes);

// The width of the terminal on `fd` (TIOCGWINSZ); when it cannot say (or
// says 0), the COLUMNS variable, or else 0: unknown.
std::size_t terminal_columns(int fd);

}  // namespace qvfs_example

#endif  // QVFS_EXAMPLES_TERMINAL_PROGRESS_H
