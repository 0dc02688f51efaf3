#include "terminal_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "strict_number.h"
#include "terminal_text.h"

namespace qvfs_example {
namespace {

using namespace std::chrono_literals;

// Set by SIGWINCH, taken by the next redraw.
volatile std::sig_atomic_t g_window_resized = 0;

extern "C" void on_window_resized(int) { g_window_resized = 1; }

std::string text_or(const char* text, const char* otherwise) {
  return terminal_safe(text != nullptr ? text : otherwise, TerminalCharset::kAscii);
}

// The bar and as many of `fields` as fit in `room` columns beside `head`,
// the later fields given up first, then the bar itself.
std::string fit_bar(const std::string& head, double fraction, const std::vector<std::string>& fields,
                    std::size_t room) {
  constexpr std::size_t kMinBar = 10, kMaxBar = 30;
  for (std::size_t keep = fields.size(); keep > 0; --keep) {
    std::string tail;
    for (std::size_t i = 0; i < keep; ++i) tail += (i == 0 ? "" : "  ") + fields[i];
    const std::size_t fixed = head.size() + 2 + 2 + tail.size();  // " [" and "] "
    if (fixed + kMinBar > room) continue;
    const std::size_t width = std::min(kMaxBar, room - fixed);
    std::string bar(static_cast<std::size_t>(fraction * static_cast<double>(width)), '#');
    bar.resize(width, '.');
    return head + " [" + bar + "] " + tail;
  }
  return head + " " + fields.front();
}

}  // namespace

std::string format_bytes(std::int64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) value /= 1024, ++unit;
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return text;
}

std::size_t terminal_columns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS"))
    if (const auto n = parse_integer(columns, 1, 100000)) return static_cast<std::size_t>(*n);
  return 0;
}

void TerminalProgress::follow_window_size() {
  struct sigaction action {};
  action.sa_handler = on_window_resized;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);
}

TerminalProgress::TerminalProgress(std::FILE* out, bool is_terminal,
                                   const std::atomic<bool>& interrupted)
    : out_(out), is_terminal_(is_terminal), interrupted_(interrupted) {
  if (is_terminal_) columns_ = terminal_columns(fileno(out_));
}

bool TerminalProgress::notify_begin(void*, PROGRESS_TYPE, const char* text1, const char* text2) {
  std::fprintf(out_, "%s %s\n", text_or(text2, "operation").c_str(),
               terminal_safe(text1 != nullptr ? text1 : "").c_str());
  return go_on();
}

bool TerminalProgress::notify_begin_phase(void*, int value1, int value2, const char* text) {
  end_row();
  phase_ = std::to_string(value1) + "/" + std::to_string(value2) + " " + text_or(text, "");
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
  if (!go_on() && row_open_) {
    // Stopped by a signal: the summary that follows says how far it got,
    // in place of the bar.
    std::fputs("\r\033[K", out_);
    row_open_ = false;
  } else {
    if (total_ > 0) draw(true);
    end_row();
  }
  std::fflush(out_);
}

void TerminalProgress::end_row() {
  if (row_open_) std::fputc('\n', out_);
  row_open_ = false;
}

// Returns the cursor to the start of the line, erases the whole line and
// writes `line` cut to one column less than the terminal's width: a line
// that filled the last column would wrap, and could then no longer be
// erased by going back to its start.
void TerminalProgress::redraw_line(const std::string& line) {
  const std::size_t room = columns_ - 1;
  std::fprintf(out_, "\r\033[K%s", line.substr(0, room).c_str());
  row_open_ = true;
}

void TerminalProgress::draw(bool force) {
  const Clock::time_point now = Clock::now();
  if (!force && now - last_draw_ < (bar() ? 50ms : 1s)) return;
  last_draw_ = now;
  if (is_terminal_ && g_window_resized != 0) {
    g_window_resized = 0;
    columns_ = terminal_columns(fileno(out_));
    // A terminal that no longer says how wide it is: its bar cannot be
    // redrawn safely, so it is put away and plain lines follow.
    if (!bar() && row_open_) {
      std::fputs("\r\033[K", out_);
      row_open_ = false;
    }
  }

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
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f s", seconds);
  char head[64];
  std::snprintf(head, sizeof head, "%-12s", phase_.c_str());

  if (total_ == 0) {  // nothing to measure against yet: show that it is alive
    static const char kSpinner[] = "|/-\\";
    if (bar())
      redraw_line(std::string(head) + " " + kSpinner[spins_++ % 4] + "  " + elapsed);
    else
      std::fprintf(out_, "%s: %s\n", phase_.c_str(), elapsed);
  } else if (bar()) {
    // Fields of a steady width, so that the bar keeps its length as the
    // figures change: the bytes done as wide as the total, the rate as wide
    // as its widest ("1023.9 MiB/s").
    const std::string total_text = format_bytes(total_);
    std::string done_text = format_bytes(done_);
    if (done_text.size() < total_text.size()) done_text.insert(0, total_text.size() - done_text.size(), ' ');
    char rate_text[32], left_text[48];
    std::snprintf(rate_text, sizeof rate_text, "%12s", speed.c_str());
    std::snprintf(left_text, sizeof left_text, "left %5s", left);
    const std::vector<std::string> fields{percent, done_text + " of " + total_text, rate_text, left_text};
    redraw_line(fit_bar(head, fraction, fields, columns_ - 1));
  } else {
    std::fprintf(out_, "%s: %d%% %s %s\n", phase_.c_str(), static_cast<int>(fraction * 100),
                 amounts.c_str(), speed.c_str());
  }
  std::fflush(out_);
}

}  // namespace qvfs_example
