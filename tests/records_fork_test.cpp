// A child forked while other threads of the parent were inside
// notifications: those threads do not exist in the child, so the snapshot
// they held must not keep the child's handlers alive. Each child is bounded
// by an alarm.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "qvfs_globals/progress_callback.h"

namespace {

using namespace std::chrono_literals;
using qv::shared::fs::FSProgressCallback;

std::atomic<int> g_inside{0};
std::atomic<bool> g_let_go{false};
std::atomic<int> g_destroyed{0};

// Keeps each notification waiting until the test lets it go; counts its
// own destruction.
struct HoldingHandler : FSProgressCallback {
  bool notify_pos(void*, std::int64_t, std::int64_t) override {
    ++g_inside;
    while (!g_let_go) std::this_thread::sleep_for(1ms);
    return true;
  }
  ~HoldingHandler() override { ++g_destroyed; }
};

struct PlainHandler : FSProgressCallback {
  ~PlainHandler() override { ++g_destroyed; }
};

// What the child checks, each failure with its own exit status.
int child_releases_what_the_parent_held() {
  alarm(10);
  FSProgressCallback::remove_all_handlers();
  if (g_destroyed.load() != 1) return 3;  // the dead readers' snapshot kept it
  // The child's own use still works and still releases.
  FSProgressCallback::add_handler(boost::make_shared<PlainHandler>());
  if (!FSProgressCallback::get_dispatcher().notify_pos(nullptr, 0, 0)) return 4;
  FSProgressCallback::remove_all_handlers();
  if (g_destroyed.load() != 2) return 5;
  return 0;
}

TEST(RecordsAfterFork, ChildReleasesHandlersHeldByTheParentsReaders) {
  g_inside = 0;
  g_let_go = false;
  g_destroyed = 0;
  FSProgressCallback::get_dispatcher().notify_pos(nullptr, 0, 0);  // the forking thread has a record
  FSProgressCallback::add_handler(boost::make_shared<HoldingHandler>());  // the list is its only owner
  constexpr int kReaders = 4;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([] { FSProgressCallback::get_dispatcher().notify_pos(nullptr, 0, 0); });
  while (g_inside.load() < kReaders) std::this_thread::sleep_for(1ms);

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(child_releases_what_the_parent_held());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: not released; 4, 5: the child's own use failed";

  // The parent's readers are real: they release it here.
  FSProgressCallback::remove_all_handlers();
  EXPECT_EQ(g_destroyed.load(), 0);
  g_let_go = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(g_destroyed.load(), 1);
}

// A list that another thread of the parent walks is replaced and retired
// before the fork: in the child nothing walks it, and it is released by the
// fork itself, before fork() returns there.
TEST(RecordsAfterFork, ChildReleasesWhatWasRetiredBeforeTheFork) {
  g_inside = 0;
  g_let_go = false;
  g_destroyed = 0;
  FSProgressCallback::add_handler(boost::make_shared<HoldingHandler>());  // the list is its only owner
  std::thread reader([] { FSProgressCallback::get_dispatcher().notify_pos(nullptr, 0, 0); });
  while (g_inside.load() < 1) std::this_thread::sleep_for(1ms);
  FSProgressCallback::remove_all_handlers();  // retired, held by the reader
  ASSERT_EQ(g_destroyed.load(), 0);

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(g_destroyed.load() == 1 ? 0 : 3);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the child still kept what only the parent's reader held";

  g_let_go = true;
  reader.join();
  EXPECT_EQ(g_destroyed.load(), 1);
}

}  // namespace
