// How the demonstration ends on SIGINT, SIGTERM and SIGHUP: all three alike.
#ifndef QVFS_EXAMPLES_STOP_SIGNALS_H
#define QVFS_EXAMPLES_STOP_SIGNALS_H

#include <atomic>

namespace qvfs_example {

// Installs the handlers. The first of these signals only sets
// stop_requested(), on which the progress handler answers false, so that the
// reporter stops where it is and the summary is still printed. A second one
// ends the program at once by that signal, after erasing the row the cursor
// is on when `erase_row` (standard error is a terminal, where a progress bar
// may be drawn). The handlers only touch lock-free atomics, write(2) and
// sigaction(2), all safe in a signal handler.
void catch_stop_signals(bool erase_row);

const std::atomic<bool>& stop_requested();

// When one of these signals came, ends the process by it with the default
// action, as is the convention for a program that a signal stopped: its
// parent sees the signal (a shell reports 130, 129 or 143, and a script
// stops at Ctrl-C) rather than an exit status. Returns when none came.
void end_by_stop_signal();

}  // namespace qvfs_example

#endif  // QVFS_EXAMPLES_STOP_SIGNALS_H
