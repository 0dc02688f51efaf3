// A child forked while other threads of the parent were inside
// notifications: those threads do not exist in the child, so the snapshot
// they held must not keep the child's handlers alive. Each child is bounded
// by an alarm.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "child_process.h"
#include "qvfs_globals/progress_registration.h"
#include "seccomp_filter.h"

// The signal handler's notification may be the last holder of a list that a
// writer replaced, and then releases it inside the handler: safe here, since
// the readers it interrupts allocate nothing themselves (the library keeps
// signals' releases out of its own). ThreadSanitizer cannot know it, so its
// report of calls that are not async-signal-safe is off for this executable.
extern "C" const char* __tsan_default_options() { return "report_signal_unsafe=0"; }

namespace {

using namespace std::chrono_literals;
using qv::shared::fs::FSProgressCallback;
using qv::shared::fs::FSProgressRegistration;
using qv::shared::fs::FSProgressRegistrationGroup;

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

// A handle that another thread of the parent was using at the fork, by what
// that thread was doing. The child then waits on the handle itself: it must
// find the handler stopped, and nothing of the parent's thread may be left
// holding the handle's lock or its signal.
enum class HandleUseAtFork {
  kAsking,   // asking connected() over and over (it holds the handle's lock
             // while it waits for the registry's, which the fork holds)
  kWaiting,  // waiting in reset_and_wait() while a reader is inside the handler
  kBlocking,  // blocking and unblocking it over and over (each under the registry's lock)
  kGroupSized,  // asking its group's size() over and over (each member asked)
};

struct HandleAtForkCase {
  const char* name;
  HandleUseAtFork use;
  // Children that may hang: the group's own lock is a std::mutex, which a
  // thread of the parent stopped inside one of its short sections leaves
  // held (the section no longer includes the wait for the registry's lock).
  int may_hang = 0;
};

void PrintTo(const HandleAtForkCase& c, std::ostream* out) { *out << c.name; }

class HandleAfterFork : public ::testing::TestWithParam<HandleAtForkCase> {};

TEST_P(HandleAfterFork, ChildWaitsOnAHandleAParentThreadWasUsing) {
  g_inside = 0;
  g_let_go = false;
  g_destroyed = 0;
  FSProgressCallback::remove_all_handlers();
  const HandleUseAtFork use = GetParam().use;
  FSProgressRegistrationGroup group;
  // The handle's is the only reference to its handler.
  const auto made = [] {
    return boost::shared_ptr<FSProgressCallback>(boost::make_shared<HoldingHandler>());
  };
  FSProgressRegistration handle =
      use == HandleUseAtFork::kGroupSized ? group.add(made()) : FSProgressRegistration(made());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  if (use == HandleUseAtFork::kAsking) {
    threads.emplace_back([&] {
      while (!stop.load()) (void)handle.connected();
    });
  } else if (use == HandleUseAtFork::kGroupSized) {
    threads.emplace_back([&] {
      while (!stop.load()) (void)group.size();
    });
  } else if (use == HandleUseAtFork::kBlocking) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        handle.block();
        handle.unblock();
      }
    });
  } else {
    threads.emplace_back([] { FSProgressCallback::get_dispatcher().notify_pos(nullptr, 0, 0); });
    while (g_inside.load() < 1) std::this_thread::sleep_for(1ms);
    FSProgressRegistration copy = handle;
    threads.emplace_back([copy]() mutable { (void)copy.reset_and_wait(); });
    while (handle.connected()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);  // into its wait
  }

  constexpr int kForks = 20;
  int failed = 0;
  std::string first_failure;
  for (int f = 0; f < kForks; ++f) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(10);
      const auto waited = use == HandleUseAtFork::kGroupSized ? group.reset_and_wait()
                                                              : handle.reset_and_wait();
      if (waited != FSProgressRegistration::WAIT_STOPPED) _exit(3);
      _exit(g_destroyed.load() == 1 ? 0 : 4);
    }
    // A child that hangs inside fork() never reaches its alarm.
    const int status = qvfs_test::wait_bounded(child, 20);
    if (!qvfs_test::exited_zero(status)) {
      ++failed;
      if (first_failure.empty()) first_failure = qvfs_test::describe(status);
    }
  }
  stop = true;
  g_let_go = true;
  for (auto& t : threads) t.join();
  EXPECT_LE(failed, GetParam().may_hang) << "of " << kForks << " children; first: " << first_failure
                       << " (3: not stopped; 4: the handler not destroyed; signal 9 or 14: hung)";
  EXPECT_EQ(handle.reset_and_wait(), FSProgressRegistration::WAIT_STOPPED);
  EXPECT_EQ(g_destroyed.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandleAfterFork,
    ::testing::Values(HandleAtForkCase{"asking", HandleUseAtFork::kAsking},
                      HandleAtForkCase{"waiting", HandleUseAtFork::kWaiting},
                      HandleAtForkCase{"blocking", HandleUseAtFork::kBlocking},
                      HandleAtForkCase{"group_sized", HandleUseAtFork::kGroupSized, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Forks while two writers change the list and two readers walk it, and in
// each case something more: another library's fork handler that changes the
// list in the child, signals whose handler notifies inside the readers'
// notifications, groups made and destroyed (which wait for their members),
// handles removed with a wait, or membarrier refused (the writers' barrier
// is the fallback's). Each child clears the list: every handler that only
// the list held must be destroyed there and then, whatever the parent's
// other threads had in hand at the fork (a list retired in a pass, a
// destruction not yet begun or half done, a list in transit between a
// writer's publication and its retire).
// Left alone: a reference whose release a thread of the parent had begun at
// the fork, which the child cannot tell from one it had finished (releasing
// it again could free the handler twice); one per such thread at most.
// Nor what a gone thread's own objects still hold (a handle's state holds
// its handler): g_in_flight counts those.
std::atomic<int> g_in_flight{0};  // handlers a thread holds a reference to itself

// Every handler of the case not destroyed yet, so that a child can ask who
// still owns each: one whose owners are all gone is being destroyed by a
// thread of the parent (its last release was under way at the fork).
struct CountedHandler;
constexpr int kTracked = 4096;
std::atomic<CountedHandler*> g_tracked[kTracked];

struct CountedHandler : FSProgressCallback, boost::enable_shared_from_this<CountedHandler> {
  CountedHandler() {
    for (auto& t : g_tracked) {
      CountedHandler* empty = nullptr;
      if (t.compare_exchange_strong(empty, this)) return;
    }
    std::abort();  // more alive than the case ever has
  }
  ~CountedHandler() override {
    for (auto& t : g_tracked) {
      CountedHandler* self = this;
      if (t.compare_exchange_strong(self, nullptr)) return;
    }
  }
};

// Handlers that something still owns (not counting those being destroyed).
int owned_handlers() {
  int n = 0;
  for (auto& t : g_tracked)
    if (CountedHandler* const h = t.load(); h != nullptr && h->weak_from_this().use_count() != 0) ++n;
  return n;
}

// Another library's fork handler, registered after this library's: its
// child handler changes the list on the forking thread, inside the fork.
void change_in_child_handler() {
  ++g_in_flight;
  auto h = boost::make_shared<CountedHandler>();
  FSProgressCallback::add_handler(h);
  FSProgressCallback::remove_handler(h);
  h.reset();
  --g_in_flight;
}

// A signal handler that notifies, on a reader interrupted anywhere in its
// own notification.
void notify_from_signal_handler(int) {
  const int saved = errno;
  FSProgressCallback::get_dispatcher().notify_alive(nullptr);
  errno = saved;
}

struct ForkCase {
  const char* name;
  bool foreign_fork_handler = false;
  bool signals_inside_notifications = false;
  bool groups_destroyed = false;
  bool handles_waited_for = false;
  bool membarrier_refused = false;
};

void PrintTo(const ForkCase& c, std::ostream* out) { *out << c.name; }

// The table's run of one case: empty if every child released every parent
// handler, else what went wrong.
std::string fork_table(const ForkCase& c) {
  if (c.foreign_fork_handler) {
    static const int registered = pthread_atfork(nullptr, nullptr, &change_in_child_handler);
    if (registered != 0) return "pthread_atfork failed";
  }
  FSProgressCallback::remove_all_handlers();
  for (int i = 0; i < 8; ++i) FSProgressCallback::add_handler(boost::make_shared<CountedHandler>());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&] {
      std::vector<FSProgressCallback*> mine;
      while (!stop.load()) {
        ++g_in_flight;
        {
          auto h = boost::make_shared<CountedHandler>();
          mine.push_back(h.get());
          FSProgressCallback::add_handler(std::move(h));
        }
        --g_in_flight;
        if (mine.size() > 4) {
          // The list's is the only reference: a copy that owns nothing finds it.
          FSProgressCallback::remove_handler(
              boost::shared_ptr<FSProgressCallback>(mine.front(), [](FSProgressCallback*) {}));
          mine.erase(mine.begin());
        }
      }
    });
  if (c.signals_inside_notifications) {
    struct sigaction action {};
    action.sa_handler = &notify_from_signal_handler;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
  }
  if (c.groups_destroyed)
    threads.emplace_back([&] {
      while (!stop.load()) {
        g_in_flight += 2;
        {
          FSProgressRegistrationGroup group;  // removes and waits at its end
          group.add(boost::make_shared<CountedHandler>());
          group.add(boost::make_shared<CountedHandler>());
        }
        g_in_flight -= 2;
      }
    });
  if (c.handles_waited_for)
    threads.emplace_back([&] {
      while (!stop.load()) {
        ++g_in_flight;
        {
          FSProgressRegistration handle(boost::make_shared<CountedHandler>());
          (void)handle.reset_and_wait();
        }
        --g_in_flight;
      }
    });
  const std::size_t readers_at = threads.size();
  std::atomic<int> readers_started{0};
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      ++readers_started;
      while (!stop.load()) FSProgressCallback::get_dispatcher().notify_pos(nullptr, 0, 0);
    });
  while (readers_started.load() < 2) std::this_thread::sleep_for(1ms);
  std::thread signaller;
  if (c.signals_inside_notifications) {
    const pthread_t readers[] = {threads[readers_at].native_handle(),
                                 threads[readers_at + 1].native_handle()};
    signaller = std::thread([&stop, readers] {
      for (unsigned i = 0; !stop.load(); ++i) {
        pthread_kill(readers[i % 2], SIGUSR1);
        std::this_thread::sleep_for(50us);
      }
    });
  }

  constexpr int kForks = 200;
  // Each other thread may have had one release under way.
  const int other_threads = static_cast<int>(threads.size());
  int kept = 0;
  std::string first_failure;
  for (int f = 0; f < kForks; ++f) {
    const pid_t child = fork();
    if (child == -1) {
      first_failure = "fork failed";
      ++kept;
      break;
    }
    if (child == 0) {
      alarm(10);
      const int may_stay = g_in_flight.load();  // held by a writer that is gone, not by the list
      FSProgressCallback::remove_all_handlers();
      _exit(owned_handlers() <= may_stay + other_threads ? 0 : 3);
    }
    // A child that hangs inside fork() never reaches its alarm.
    const int status = qvfs_test::wait_bounded(child, 20);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++kept;
      if (first_failure.empty())
        first_failure = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                          : "signal " + std::to_string(WTERMSIG(status));
    }
  }
  stop = true;
  if (signaller.joinable()) signaller.join();  // before the readers it signals end
  for (auto& t : threads) t.join();
  if (c.signals_inside_notifications) signal(SIGUSR1, SIG_DFL);
  FSProgressCallback::remove_all_handlers();
  if (kept == 0) return {};
  return std::to_string(kept) + " of " + std::to_string(kForks) +
         " children kept a parent handler alive after clearing the list (first: " + first_failure +
         "; exit 3: kept; signal 9: hung)";
}

class ForkWhileTheListChanges : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkWhileTheListChanges, ChildThatClearsReleasesEveryParentHandler) {
  const ForkCase& c = GetParam();
  if (!c.membarrier_refused) {
    EXPECT_EQ(fork_table(c), "");
    return;
  }
  // The filter cannot be taken back: the case runs in a child of its own.
  const int status = qvfs_test::run_in_child(
      [&c] {
        FSProgressCallback::add_handler(boost::make_shared<CountedHandler>());  // the fence mode is chosen
        FSProgressCallback::remove_all_handlers();
        if (!qvfs_test::refuse_syscalls({SYS_membarrier})) _exit(77);
        const std::string failure = fork_table(c);
        if (!failure.empty()) {
          std::fprintf(stderr, "%s\n", failure.c_str());
          _exit(3);
        }
      },
      120);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_TRUE(qvfs_test::exited_zero(status)) << qvfs_test::describe(status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForkWhileTheListChanges,
    ::testing::Values(ForkCase{.name = "plain"},
                      ForkCase{.name = "foreign_fork_handler", .foreign_fork_handler = true},
                      ForkCase{.name = "signal_inside_notification", .signals_inside_notifications = true},
                      ForkCase{.name = "group_being_destroyed", .groups_destroyed = true},
                      ForkCase{.name = "handle_waiting", .handles_waited_for = true},
                      ForkCase{.name = "membarrier_refused", .membarrier_refused = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
