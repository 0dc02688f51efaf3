// The registry at the edges of a process's life: exit while other threads
// still notify or change the list, and fork while they do. Each case runs in
// a forked child, bounded by an alarm, and is judged by how the child ended.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "trace_handler.h"

namespace qvfs_test {
namespace {

using namespace std::chrono_literals;

// ---- Exit while other threads are busy ----------------------------------

TEST(ProcessExit, WhileReportersNotify) {
  for (int run = 0; run < 10; ++run) {
    const int status = run_in_child([] {
      for (int i = 0; i < 3; ++i) FSProgressCallback::add_handler(boost::make_shared<CountingHandler>());
      std::atomic<long> sent{0};
      for (int t = 0; t < 4; ++t)
        std::thread([&sent] {
          for (;;) {
            dispatcher().notify_pos(nullptr, 0, 0);
            dispatcher().notify_alive(nullptr);
            sent.fetch_add(1, std::memory_order_relaxed);
          }
        }).detach();
      while (sent.load() < 1000) std::this_thread::yield();
      std::exit(0);  // static destruction runs while the reporters go on
    });
    ASSERT_TRUE(exited_zero(status)) << "run " << run << ": " << describe(status);
  }
}

TEST(ProcessExit, WhileWritersChangeTheList) {
  for (int run = 0; run < 10; ++run) {
    const int status = run_in_child([] {
      std::atomic<long> changes{0};
      for (int t = 0; t < 4; ++t)
        std::thread([&changes] {
          for (;;) {
            auto h = boost::make_shared<CountingHandler>();
            FSProgressCallback::add_handler(h);
            FSProgressCallback::remove_handler(h);
            changes.fetch_add(1, std::memory_order_relaxed);
          }
        }).detach();
      while (changes.load() < 1000) std::this_thread::yield();
      std::exit(0);  // a writer may hold the registry's lock right now
    });
    ASSERT_TRUE(exited_zero(status)) << "run " << run << ": " << describe(status);
  }
}

// ---- fork ---------------------------------------------------------------

TEST(Fork, ChildOfAProcessBusyWithTheRegistryCanUseIt) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t)
    busy.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto h = boost::make_shared<CountingHandler>();
        FSProgressCallback::add_handler(h);
        dispatcher().notify_pos(nullptr, 0, 0);
        FSProgressCallback::remove_handler(h);
      }
    });
  busy.emplace_back([&stop] {
    while (!stop.load(std::memory_order_relaxed)) dispatcher().notify_alive(nullptr);
  });
  int failures = 0;
  std::string first_failure;
  for (int child = 0; child < 30; ++child) {
    const int status = run_in_child(
        [] {
          std::atomic<bool> destroyed{false};
          auto mine = boost::make_shared<CountingHandler>(&destroyed);
          FSProgressCallback::add_handler(mine);
          dispatcher().notify_pos(nullptr, 0, 0);
          if (mine->calls.load() != 1) _exit(2);
          FSProgressCallback::remove_all_handlers();
          mine.reset();
          if (!destroyed.load()) _exit(3);  // released: the list held the last reference
          _exit(0);
        },
        10);
    if (!exited_zero(status) && failures++ == 0)
      first_failure = describe(status);
  }
  stop = true;
  for (auto& t : busy) t.join();
  FSProgressCallback::remove_all_handlers();
  EXPECT_EQ(failures, 0) << "first failed child: " << first_failure
                         << " (signal 14: it hung until the alarm)";
}

}  // namespace
}  // namespace qvfs_test
