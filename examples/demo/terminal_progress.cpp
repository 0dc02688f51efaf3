#include "terminal_progress.h"

#include <algorithm>
#include <cinttypes>

namespace qvfs_example {

using namespace std::chrono_literals;

std::string format_bytes(std::int64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) value /= 1024, ++unit;
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return text;
}

TerminalProgress::TerminalProgress(std::FILE* out, bool is_terminal,
                                   const std::atomic<bool>& interrupted)
    : out_(out), is_terminal_(is_terminal), interrupted_(interrupted) {}

bool TerminalProgress::notify_begin(void*, PROGRESS_TYPE, const char* text1, const char* text2) {
  std::fprintf(out_, "%s %s\n", text2 != nullptr ? text2 : "operation", text1 != nullptr ? text1 : "");
  return go_on();
}

bool TerminalProgress::notify_begin_phase(void*, int value1, int value2, const char* text) {
  if (drawn_ && is_terminal_) std::fputc('\n', out_);
  drawn_ = false;
  phase_ = std::to_string(value1) + "/" + std::to_string(value2) + " " + (text != nullptr ? text : "");
  done_ = total_ = 0;
  phase_start_ = Clock::now();
  draw(true);
  return go_on();
}

bool TerminalProgress::notify_pos(void*, std::int64_t done, std::int64_t total) {
  done_ = done;
  total_ = total;
  draw(false);
  return go_on();
}

bool TerminalProgress::notify_alive(void*) {
  draw(false);
  return go_on();
}

void TerminalProgress::notify_end(void*) {
  if (total_ > 0) draw(true);
  if (drawn_ && is_terminal_) std::fputc('\n', out_);
  drawn_ = false;
  std::fflush(out_);
}

void TerminalProgress::draw(bool force) {
  const Clock::time_point now = Clock::now();
  if (!force && now - last_draw_ < (is_terminal_ ? 50ms : 1s)) return;
  last_draw_ = now;
  drawn_ = true;

  const double seconds = std::chrono::duration<double>(now - phase_start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  const double fraction = total_ > 0 ? std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_)) : 0;
  char left[32] = "--:--";
  if (rate > 0 && total_ >= done_) {
    const auto secs = static_cast<long>(static_cast<double>(total_ - done_) / rate);
    std::snprintf(left, sizeof left, "%ld:%02ld", secs / 60, secs % 60);
  }
  const std::string amounts = total_ > 0 ? format_bytes(done_) + " of " + format_bytes(total_) : "";
  const std::string speed = rate > 0 ? format_bytes(static_cast<std::int64_t>(rate)) + "/s" : "";

  if (total_ == 0) {  // nothing to measure against yet: show that it is alive
    static const char kSpinner[] = "|/-\\";
    if (is_terminal_)
      std::fprintf(out_, "\r\033[K%-12s %c  %.1f s", phase_.c_str(), kSpinner[spins_++ % 4], seconds);
    else
      std::fprintf(out_, "%s: %.1f s\n", phase_.c_str(), seconds);
  } else if (is_terminal_) {
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(out_, "\r\033[K%-12s [%s] %3d%%  %s  %s  left %s", phase_.c_str(), bar.c_str(),
                 static_cast<int>(fraction * 100), amounts.c_str(), speed.c_str(), left);
  } else {
    std::fprintf(out_, "%s: %d%% %s %s\n", phase_.c_str(), static_cast<int>(fraction * 100),
                 amounts.c_str(), speed.c_str());
  }
  std::fflush(out_);
}

}  // namespace qvfs_example
