// What a forked child's rebuild of the reader records costs, against the
// records' capacity: the capacity is grown to R by one thread that takes R
// records for one guard each (as claims do once the records are unloading),
// then gives them back; 8 other threads keep a record each. Then the process
// forks R times... once per R, and the child times its rebuild
// (forget_other_threads_in_child) and reports it through a pipe.
//
//   records_fork_bench [R ...]        (default: 64 4096 262144)
//
// Linked with the reclamation machinery directly: the rebuild is not reached
// through the public interface on its own.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "reader_records.h"

namespace {

using namespace qv::shared::fs::detail;
using Clock = std::chrono::steady_clock;

double child_rebuild_micros() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const auto t0 = Clock::now();
    forget_other_threads_in_child();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    (void)!write(fds[1], &us, sizeof us);
    _exit(0);
  }
  close(fds[1]);
  double us = -1;
  (void)!read(fds[0], &us, sizeof us);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<unsigned>(std::atoi(argv[i])));
  if (sizes.empty()) sizes = {64, 4096, 262144};

  std::atomic<bool> stop{false};
  std::atomic<int> holding{0};
  std::vector<std::thread> others;
  for (int t = 0; t < 8; ++t)
    others.emplace_back([&] {
      bool one_guard = false;
      (void)claim_reader_record(one_guard);  // the thread's own record, held until it ends
      ++holding;
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  while (holding < 8) std::this_thread::yield();

  begin_reader_records_unload();  // from here on each claim takes a record for one guard
  std::printf("| records (capacity) | taken at the fork | child's rebuild, median of 9 |\n|---|---|---|\n");
  for (const unsigned r : sizes) {
    std::vector<ReaderRecord*> taken;
    while (reader_record_capacity() < r) {
      bool one_guard = false;
      taken.push_back(claim_reader_record(one_guard));
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) release_reader_record(*it);
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) runs.push_back(child_rebuild_micros());
    std::sort(runs.begin(), runs.end());
    std::printf("| %u | %u | %.2f us |\n", reader_record_capacity(), claimed_reader_records(),
                runs[runs.size() / 2]);
  }
  stop = true;
  for (auto& t : others) t.join();
  end_reader_records_unload();
}
