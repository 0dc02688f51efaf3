// Who owns a reader record, as the take-back of ended threads' records sees
// it: children made with and without the fork handlers, a thread id reused
// while a take-back looks at a record, and a notification from a destructor
// that the library runs while every record is taken. Built from the
// library's sources with QVFS_TEST_POINTS; every case runs in a child of its
// own, whose records start as the test process left them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "child_process.h"
#include "qvfs_globals/progress_callback.h"
#include "reader_records.h"
#include "sanitizers.h"
#include "sync.h"

namespace qv::shared::fs::detail {

namespace {
// The test point a thread stops at, and the test's hand on it.
std::atomic<int> g_stop_point{-1};
std::atomic<bool> g_stopped{false};
std::atomic<bool> g_go_on{false};
}  // namespace

std::atomic<int> g_raise_point{-1};

void test_point(TestPoint point) noexcept {
  int raising = static_cast<int>(point);
  if (g_raise_point.compare_exchange_strong(raising, -1)) raise(SIGUSR1);
  int expected = static_cast<int>(point);
  if (!g_stop_point.compare_exchange_strong(expected, -1)) return;
  g_stopped = true;
  while (!g_go_on.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_go_on = false;
}

namespace {

using namespace std::chrono_literals;

// Arms `point` for the next thread that reaches it; wait_stopped() returns
// once one did, go_on() lets it continue.
void arm(TestPoint point) {
  g_stopped = false;
  g_stop_point = static_cast<int>(point);
}
bool wait_stopped() {
  for (int i = 0; i < 10000 && !g_stopped.load(); ++i) std::this_thread::sleep_for(1ms);
  return g_stopped.exchange(false);
}
void go_on() { g_go_on = true; }

FSProgressCallback& dispatcher() { return FSProgressCallback::get_dispatcher(); }

// Threads that each take a record (one notification) and keep it until the
// process lets them go; started until every record of the process is taken.
struct RecordHolders {
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;

  void fill() {
    while (claimed_reader_records() < reader_record_capacity()) {
      std::atomic<bool> claimed{false};
      threads.emplace_back([&] {
        dispatcher().notify_alive(nullptr);
        claimed = true;
        while (!release.load()) std::this_thread::sleep_for(1ms);
      });
      while (!claimed.load()) std::this_thread::sleep_for(100us);
    }
  }
  ~RecordHolders() {
    release = true;
    for (auto& t : threads) t.join();
  }
};

// ---- Children made with and without the fork handlers --------------------

std::atomic<bool> g_inside{false};
std::atomic<bool> g_acted{false};
std::atomic<int> g_destroyed{0};
std::atomic<int> g_destroyed_inside{0};

// The list's only reference. Its first notification, on the child's main
// thread: another thread's first notification (which finds every record
// taken), then its own removal, then a use of itself.
struct RemovesItselfInside : FSProgressCallback {
  int uses = 0;
  bool notify_pos(void*, std::int64_t, std::int64_t) override {
    if (g_acted.exchange(true)) return true;
    g_inside = true;
    std::thread([] { dispatcher().notify_pos(nullptr, 0, 0); }).join();
    FSProgressCallback::remove_handler(
        boost::shared_ptr<FSProgressCallback>(this, [](FSProgressCallback*) {}));
    ++uses;  // heap-use-after-free under ASan if the removal destroyed it
    g_inside = false;
    return true;
  }
  ~RemovesItselfInside() override {
    ++g_destroyed;
    if (g_inside) ++g_destroyed_inside;
  }
};

// Exit statuses of the child made by the case's method.
enum ChildFailure {
  kDestroyedInside = 3,  // the handler was destroyed while the main thread was inside it
  kNeverDestroyed = 4,   // the handler outlived the walk that held it
  kNoChild = 5,          // the method made no child
};

int child_walks_and_removes() {
  alarm(20);
  dispatcher().notify_pos(nullptr, 0, 0);
  if (g_destroyed_inside.load() != 0) return kDestroyedInside;
  if (g_destroyed.load() != 1) return kNeverDestroyed;
  return 0;
}

int clone_child_main(void*) { _exit(child_walks_and_removes()); }

// Makes a child that runs child_walks_and_removes() and returns its pid.
using MakeChild = pid_t (*)();

pid_t make_with_fork() {
  const pid_t pid = fork();
  if (pid == 0) _exit(child_walks_and_removes());
  return pid;
}
pid_t make_with_underscore_fork() {
  const pid_t pid = _Fork();
  if (pid == 0) _exit(child_walks_and_removes());
  return pid;
}
pid_t make_with_fork_system_call() {
#ifdef SYS_fork
  const auto pid = static_cast<pid_t>(syscall(SYS_fork));
#else
  // arm64, riscv64 and the other newer architectures have only clone: with
  // SIGCHLD alone and no stack it is fork, without the C library's handlers.
  const auto pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
  if (pid == 0) _exit(child_walks_and_removes());
  return pid;
}
pid_t make_with_clone() {
  // Its own copy of the memory (no CLONE_VM), this stack included.
  static std::vector<char> stack(1 << 20);
  return clone(&clone_child_main, stack.data() + stack.size(), SIGCHLD, nullptr);
}

struct ChildMethod {
  const char* name;
  MakeChild make;
};

void PrintTo(const ChildMethod& method, std::ostream* out) { *out << method.name; }

class ChildOfEveryKind : public ::testing::TestWithParam<ChildMethod> {};

TEST_P(ChildOfEveryKind, KeepsTheRecordItsMainThreadWalksWith) {
  // The child starts a thread, and the parent has many.
  if (QVFS_THREAD_SANITIZER)
    GTEST_SKIP() << "ThreadSanitizer refuses new threads in the child of a multi-threaded process";
  const int status = qvfs_test::run_in_child([] {
    dispatcher().notify_alive(nullptr);  // the thread that forks has a record
    RecordHolders holders;
    holders.fill();
    FSProgressCallback::add_handler(boost::make_shared<RemovesItselfInside>());
    FSProgressCallback::add_handler(boost::make_shared<FSProgressCallback>());
    const pid_t child = GetParam().make();
    if (child <= 0) _exit(kNoChild);
    int child_status = 0;
    if (waitpid(child, &child_status, 0) != child) _exit(kNoChild);
    if (!WIFEXITED(child_status)) _exit(100 + (WIFSIGNALED(child_status) ? WTERMSIG(child_status) : 0));
    if (WEXITSTATUS(child_status) != 0) _exit(WEXITSTATUS(child_status));
  });
  EXPECT_TRUE(qvfs_test::exited_zero(status))
      << GetParam().name << ": " << qvfs_test::describe(status)
      << " (3: destroyed while the child's main thread was inside it; 4: never destroyed;"
         " 100 + N: the child was killed by signal N)";
}

INSTANTIATE_TEST_SUITE_P(Methods, ChildOfEveryKind,
                         ::testing::Values(ChildMethod{"fork", &make_with_fork},
                                           ChildMethod{"_Fork", &make_with_underscore_fork},
                                           ChildMethod{"syscall_fork", &make_with_fork_system_call},
                                           ChildMethod{"clone", &make_with_clone}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A thread id reused while a take-back looks at its record -------------

// Gives the next thread of this PID namespace the id `tid`.
bool next_thread_gets(pid_t tid) {
  const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
  if (fd < 0) return false;
  const std::string last = std::to_string(tid - 1);
  const bool ok = write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  close(fd);
  return ok;
}

std::atomic<bool> g_hold{false};
std::atomic<bool> g_holding{false};
std::atomic<int> g_held_destroyed_while_walked{0};

// Keeps its walk open until the test lets it go.
struct HoldsTheWalk : FSProgressCallback {
  bool notify_pos(void*, std::int64_t, std::int64_t) override {
    g_holding = true;
    while (g_hold.load()) std::this_thread::sleep_for(1ms);
    return true;
  }
  ~HoldsTheWalk() override {
    if (g_holding) ++g_held_destroyed_while_walked;
  }
};

enum ReuseFailure {
  kNoNamespace = 77,      // no PID namespace to be had
  kWrongRecord = 10,      // the first thread did not get the first record
  kNotStopped,            // the take-back never reached its test point
  kIdNotReused,           // the new thread did not get the ended thread's id
  kRecordNotReused,       // the new thread did not take the ended thread's record
  kTakenFromLiveOwner,    // the take-back took the record from its new owner
};

// Pid 1 of a new PID namespace: thread A takes the first record and ends
// while a take-back has read A as the owner; B gets A's id and A's record
// before the take-back's swap.
int reuse_in_namespace() {
  alarm(30);
  FSProgressCallback::add_handler(boost::make_shared<HoldsTheWalk>());
  std::atomic<pid_t> a_tid{0};
  std::atomic<bool> a_may_end{false};
  std::atomic<std::uint32_t> a_index{~0u};
  std::thread a([&] {
    a_tid = static_cast<pid_t>(syscall(SYS_gettid));
    dispatcher().notify_alive(nullptr);
    a_index = t_reader_record.load()->index;
    while (!a_may_end.load()) std::this_thread::sleep_for(1ms);
  });
  while (a_index.load() == ~0u) std::this_thread::sleep_for(1ms);
  RecordHolders holders;
  holders.fill();
  // The take-back starts at the first record.
  if (a_index.load() != 0) return kWrongRecord;

  arm(TestPoint::kTakeBackRead);
  std::thread taker([] { dispatcher().notify_alive(nullptr); });  // finds every record taken
  if (!wait_stopped()) return kNotStopped;
  arm(TestPoint::kTakeBackChecked);
  a_may_end = true;
  a.join();  // A's record is free, its id unused
  go_on();
  if (!wait_stopped()) return kNotStopped;

  if (!next_thread_gets(a_tid.load())) return kIdNotReused;
  g_hold = true;
  std::atomic<pid_t> b_tid{0};
  std::atomic<std::uint32_t> b_index{~0u};
  std::thread b([&] {
    b_tid = static_cast<pid_t>(syscall(SYS_gettid));
    dispatcher().notify_alive(nullptr);
    b_index = t_reader_record.load()->index;
    dispatcher().notify_pos(nullptr, 0, 0);  // walks until let go
  });
  while (!g_holding.load()) std::this_thread::sleep_for(1ms);
  if (b_tid.load() != a_tid.load()) return kIdNotReused;
  if (b_index.load() != 0) return kRecordNotReused;

  go_on();
  taker.join();
  FSProgressCallback::remove_all_handlers();  // B still walks the handler
  const int failure = g_held_destroyed_while_walked.load() != 0 ? kTakenFromLiveOwner : 0;
  g_hold = false;
  b.join();
  return failure;
}

TEST(RecordOwner, ReusedThreadIdDoesNotLoseTheNewOwnersRecord) {
  const int status = qvfs_test::run_in_child([] {
    if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(kNoNamespace);
    const pid_t init = fork();  // pid 1 of the new namespace
    if (init < 0) _exit(kNoNamespace);
    if (init == 0) _exit(reuse_in_namespace());
    int init_status = 0;
    waitpid(init, &init_status, 0);
    _exit(WIFEXITED(init_status) ? WEXITSTATUS(init_status) : 100 + WTERMSIG(init_status));
  }, 40);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)
    GTEST_SKIP() << "no private PID namespace here (unshare refused), so no thread id can be chosen";
  EXPECT_TRUE(qvfs_test::exited_zero(status))
      << qvfs_test::describe(status)
      << " (10: A did not get the first record; 11: no stop at a test point; 12, 13: no reuse"
         " of the id or the record; 14: taken from its new owner, the handler destroyed under"
         " its walk)";
}

// ---- A destructor that notifies while every record is taken ---------------

std::atomic<int> g_counted{0};

struct Counts : FSProgressCallback {
  bool notify_alive(void*) override {
    ++g_counted;
    return true;
  }
};

// Destroyed by the library (its last reference is the list's); notifies.
struct NotifiesWhenDestroyed : FSProgressCallback {
  ~NotifiesWhenDestroyed() override { dispatcher().notify_alive(nullptr); }
};

TEST(RecordOwner, DestructorRunByTheLibraryNotifiesWithEveryRecordTaken) {
  const int status = qvfs_test::run_in_child([] {
    RecordHolders holders;
    holders.fill();
    FSProgressCallback::add_handler(boost::make_shared<Counts>());
    FSProgressCallback* notifier = nullptr;
    {
      const auto made = boost::make_shared<NotifiesWhenDestroyed>();
      FSProgressCallback::add_handler(made);
      notifier = made.get();
    }  // the list's reference is the last
    // On a thread that never notified: its first claim comes from inside the
    // destructor, which the library's release runs.
    std::thread([notifier] {
      const int before = g_counted.load();
      FSProgressCallback::remove_handler(
          boost::shared_ptr<FSProgressCallback>(notifier, [](FSProgressCallback*) {}));
      if (g_counted.load() != before + 1) _exit(3);
    }).join();
  });
  EXPECT_TRUE(qvfs_test::exited_zero(status))
      << qvfs_test::describe(status) << " (3: the destructor's notification called no handler)";
}

// ---- fork() from a signal handler inside the list's bookkeeping ----------

std::atomic<int> g_forked_child_status{-1};

void fork_from_signal_handler(int) {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) g_forked_child_status = status;
}

TEST(RecordOwner, ForkFromASignalHandlerInsideAReleaseDoesNotWaitForItself) {
  const int status = qvfs_test::run_in_child([] {
    struct sigaction action {};
    action.sa_handler = &fork_from_signal_handler;
    sigaction(SIGUSR1, &action, nullptr);
    FSProgressCallback::add_handler(boost::make_shared<FSProgressCallback>());
    FSProgressCallback::add_handler(boost::make_shared<FSProgressCallback>());
    // The removal's retire destroys the array it replaced: the signal comes
    // while that destruction holds the list's lock.
    g_raise_point = static_cast<int>(TestPoint::kDestroyingBooks);
    FSProgressCallback::remove_all_handlers();
    if (g_raise_point.load() != -1) _exit(3);  // never got there
    if (!qvfs_test::exited_zero(g_forked_child_status.load())) _exit(4);
    // Both locks are free again: the list still changes.
    FSProgressCallback::add_handler(boost::make_shared<FSProgressCallback>());
    FSProgressCallback::remove_all_handlers();
  }, 10);
  EXPECT_TRUE(qvfs_test::exited_zero(status))
      << qvfs_test::describe(status)
      << " (signal 14: the fork waited for the lock its own thread held; 3: no signal; 4: the"
         " forked child failed)";
}

}  // namespace
}  // namespace qv::shared::fs::detail
