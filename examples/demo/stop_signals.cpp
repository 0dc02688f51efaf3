#include "stop_signals.h"

#include <unistd.h>

#include <csignal>

namespace qvfs_example {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_stop_requested{false};
std::atomic<int> g_first_signal{0};
std::atomic<bool> g_erase_row{false};
// A signal handler may use an atomic whose is_lock_free() is true. Where
// these are never lock-free no such handler can be written; where they are
// "sometimes" (armel: a compare-and-swap is the kernel's helper, which
// libatomic finds at run time), catch_stop_signals asks before it installs.
static_assert(ATOMIC_BOOL_LOCK_FREE > 0 && ATOMIC_INT_LOCK_FREE > 0, "used from a signal handler");

template <typename Atomic>
bool lock_free(const Atomic& a) {
  if constexpr (Atomic::is_always_lock_free) {
    return true;  // no call into libatomic where none is needed
  } else {
    return a.is_lock_free();
  }
}

bool flags_are_signal_safe() {
  return lock_free(g_stop_requested) && lock_free(g_first_signal) && lock_free(g_erase_row);
}

void set_default_action(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

extern "C" void on_stop_signal(int signal) {
  int none = 0;
  if (g_first_signal.compare_exchange_strong(none, signal)) {
    g_stop_requested.store(true);
    return;
  }
  // The user insists: end now, leaving no half-drawn bar behind. The signal
  // is blocked in its own handler, so the raise ends the program as soon as
  // the handler returns.
  if (g_erase_row.load()) {
    const ssize_t written = ::write(STDERR_FILENO, "\r\033[K", 4);
    (void)written;  // nothing better to do about a failure here
  }
  set_default_action(signal);
  ::raise(signal);
}

}  // namespace

void catch_stop_signals(bool erase_row) {
  // Otherwise the signals keep their default action: they end the program.
  if (!flags_are_signal_safe()) return;
  g_erase_row.store(erase_row);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals) sigaddset(&action.sa_mask, signal);  // one handler at a time
  for (const int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

const std::atomic<bool>& stop_requested() { return g_stop_requested; }

void end_by_stop_signal() {
  const int signal = g_first_signal.load();
  if (signal == 0) return;
  set_default_action(signal);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
}

}  // namespace qvfs_example
