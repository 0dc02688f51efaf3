// A sandbox entered after the library loaded: a seccomp filter that refuses
// membarrier (and, worse, mprotect too) to the writing thread. The registry
// must go on working without aborting; with membarrier alone refused, it
// still releases what it replaced. Each case runs in a forked child.
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "seccomp_filter.h"
#include "trace_handler.h"

namespace qvfs_test {
namespace {

// The registry's writers and a reader that holds a snapshot across a change,
// with handlers held only by the list; `refuse` installs the filter on this
// (the writing) thread once the reader's thread exists. Exits 3 when the
// filter cannot be installed, 4 when a notification is wrong, 5 when a
// removed handler was not released although `expect_release`, 6 when a
// handler added after the refusal was not released.
void exercise_registry(const std::vector<long>& refuse, bool expect_release) {
  FSProgressCallback::add_handler(boost::make_shared<CountingHandler>());  // the fence mode is chosen
  FSProgressCallback::remove_all_handlers();
  std::atomic<bool> first_gone{false}, second_gone{false};
  FSProgressCallback::add_handler(boost::make_shared<CountingHandler>(&first_gone));
  std::string trace;
  auto a = make_handler('A', trace);
  FSProgressCallback::add_handler(a);
  if (pos_trace(trace) != "A") _exit(4);
  // A reader on another thread holds the list while it is cleared.
  std::atomic<bool> start{false}, inside{false}, go_on{false};
  a->on_pos = [&] {
    inside = true;
    while (!go_on) std::this_thread::yield();
  };
  std::thread reader([&] {
    while (!start) std::this_thread::yield();
    dispatcher().notify_pos(nullptr, 0, 0);
  });
  if (!refuse_syscalls(refuse)) _exit(3);
  start = true;
  while (!inside) std::this_thread::yield();
  a->on_pos = nullptr;
  FSProgressCallback::remove_all_handlers();
  FSProgressCallback::add_handler(boost::make_shared<CountingHandler>(&second_gone));
  go_on = true;
  reader.join();
  FSProgressCallback::remove_all_handlers();
  if (pos_trace(trace) != "") _exit(4);
  FSProgressCallback::add_handler(a);
  if (pos_trace(trace) != "A") _exit(4);
  FSProgressCallback::remove_all_handlers();
  if (expect_release && !first_gone) _exit(5);
  // Published after the barrier was refused: read by fenced readers only,
  // and released whatever barrier is left.
  if (!second_gone) _exit(6);
}

TEST(SandboxEnteredLate, MembarrierRefusedFallsBackAndStillReleases) {
  const int status =
      run_in_child([] { exercise_registry({SYS_membarrier}, /*expect_release=*/true); });
  EXPECT_TRUE(exited_zero(status)) << describe(status);
}

TEST(SandboxEnteredLate, EveryBarrierRefusedKeepsWorkingWithoutAbort) {
  // With neither membarrier nor mprotect, the list replaced when the barrier
  // failed is kept rather than freed; what must hold is that nothing aborts,
  // nothing is wrong, and what is added after that is released again.
  const int status = run_in_child([] {
    exercise_registry({SYS_membarrier, SYS_mprotect}, /*expect_release=*/false);
    _exit(0);  // LeakSanitizer's check at exit needs mprotect itself
  });
  EXPECT_TRUE(exited_zero(status)) << describe(status);
}

// With membarrier refused, writers take the page-protection barrier's lock;
// a fork while they run must not leave the child with that lock (or the
// registry's) held by a thread it does not have.
TEST(SandboxEnteredLate, ForkWhileWritersUseThePageProtectionBarrier) {
  const int status = run_in_child([] {
    FSProgressCallback::add_handler(boost::make_shared<CountingHandler>());  // the fence mode is chosen
    if (!refuse_syscalls({SYS_membarrier})) _exit(3);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&] {
        while (!stop) {
          auto h = boost::make_shared<CountingHandler>();
          FSProgressCallback::add_handler(h);
          FSProgressCallback::remove_handler(h);
        }
      });
    int hung = 0;
    for (int round = 0; round < 30; ++round) {
      const pid_t child = fork();
      if (child == 0) {
        auto h = boost::make_shared<CountingHandler>();
        FSProgressCallback::add_handler(h);
        dispatcher().notify_pos(nullptr, 0, 0);
        FSProgressCallback::remove_handler(h);
        _exit(h->calls == 1 ? 0 : 4);
      }
      int child_status = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (waitpid(child, &child_status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          kill(child, SIGKILL);
          waitpid(child, &child_status, 0);
          ++hung;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (hung == 0 && !exited_zero(child_status)) _exit(4);
    }
    stop = true;
    for (auto& t : writers) t.join();
    _exit(hung == 0 ? 0 : 5);
  });
  EXPECT_TRUE(exited_zero(status)) << describe(status) << " (3: no filter, 4: a child failed, 5: a child hung)";
}

}  // namespace
}  // namespace qvfs_test
