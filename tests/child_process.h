// Runs a test case in a forked child, bounded by an alarm, and tells how the
// child ended: for cases whose failure is a crash, a hang or an abort.
#ifndef QVFS_GLOBALS_TESTS_CHILD_PROCESS_H
#define QVFS_GLOBALS_TESTS_CHILD_PROCESS_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace qvfs_test {

// "exit N" or "signal N" (14, SIGALRM: the child hung until the alarm).
inline std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

inline bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Waits for `pid`, killing it with SIGKILL (status "signal 9") once
// `seconds` have passed: for a child that may hang where its own alarm is
// not yet set (inside fork(), in a fork handler).
inline int wait_bounded(pid_t pid, unsigned seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done == -1) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

// Runs `body` in a forked child that the alarm ends after `seconds`; the
// child exits 0 through exit() (static destructors included) when `body`
// returns. Returns the child's wait status.
inline int run_in_child(const std::function<void()>& body, unsigned seconds = 20) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    try {
      body();
    } catch (...) {
      _exit(99);  // never back into the test runner's code in a child
    }
    std::exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace qvfs_test

#endif  // QVFS_GLOBALS_TESTS_CHILD_PROCESS_H
