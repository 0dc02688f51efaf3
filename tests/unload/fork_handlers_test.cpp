// Another library's fork handlers that use the registry: one set registered
// before this library was loaded (its prepare handler runs after the
// library's, its child handler before), one after. Neither may deadlock the
// parent or hang the child, and what they add is there in the child. The
// library is reached through records_module, loaded with dlopen after the
// first set is registered; this executable does not link it.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

void (*g_add)() = nullptr;
void (*g_remove_all)() = nullptr;
bool (*g_notify)() = nullptr;
int (*g_calls)() = nullptr;

void add_in_fork_handler() { g_add(); }

TEST(OtherLibrariesForkHandlers, MayUseTheRegistryWhicheverOrderTheyWereRegisteredIn) {
  ASSERT_EQ(pthread_atfork(&add_in_fork_handler, nullptr, &add_in_fork_handler), 0);
  void* const module = dlopen(QVFS_RECORDS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  g_add = reinterpret_cast<void (*)()>(dlsym(module, "records_module_add_counting_handler"));
  g_remove_all = reinterpret_cast<void (*)()>(dlsym(module, "records_module_remove_all_handlers"));
  g_notify = reinterpret_cast<bool (*)()>(dlsym(module, "records_module_notify"));
  g_calls = reinterpret_cast<int (*)()>(dlsym(module, "records_module_calls"));
  ASSERT_TRUE(g_add && g_remove_all && g_notify && g_calls);
  ASSERT_EQ(pthread_atfork(&add_in_fork_handler, nullptr, &add_in_fork_handler), 0);
  g_remove_all();

  // A writer and a reader run while the process forks.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      g_add();
      g_notify();
      g_remove_all();
    }
  });
  alarm(60);  // a deadlock in the parent fails the test instead of hanging it
  for (int round = 0; round < 10; ++round) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(10);
      // The first set's prepare handler and both child handlers added one
      // each. The second set's prepare handler ran before the registry was
      // locked (the busy thread may have cleared what it added), and the
      // parent's list may hold what earlier rounds' prepare handlers added.
      const int before = g_calls();
      g_notify();
      const int called = g_calls() - before;
      _exit(called >= 3 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the child was killed by signal "
                                   << WTERMSIG(status) << " (14: it hung)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round << ": the child's list lacks what the fork handlers added";
  }
  alarm(0);
  stop = true;
  busy.join();
  g_remove_all();
}

}  // namespace
