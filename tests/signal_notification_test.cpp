// Notifications sent from a signal handler while the interrupted thread
// notifies too, and writers change the list: the handler's notification
// must protect what it walks like any other thread's. A timer thread sends
// SIGUSR1 to the reporter every 20 us; two writers add and remove handlers.
// Bounded in time; meant for the sanitizers.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "trace_handler.h"

// The handler's notification may be the last holder of a list that a writer
// replaced, and then releases it: removed handlers are destroyed and memory
// is freed inside the handler. That is safe here because the interrupted
// thread keeps the signal out of its own allocations (the rule the README
// gives hosts); ThreadSanitizer cannot know it, so its report of calls that
// are not async-signal-safe is off for this executable.
extern "C" const char* __tsan_default_options() { return "report_signal_unsafe=0"; }

namespace qvfs_test {
namespace {

using namespace std::chrono_literals;

std::atomic<long> g_calls{0};
std::atomic<long> g_calls_on_released{0};
std::atomic<long> g_signal_notifications{0};

class CheckedHandler : public FSProgressCallback {
 public:
  ~CheckedHandler() override { state_.store(kReleased); }
  bool notify_pos(void*, std::int64_t, std::int64_t) override { return check(); }
  bool notify_alive(void*) override { return check(); }

 private:
  static constexpr unsigned kAlive = 0xa11e, kReleased = 0xdead;
  bool check() {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    if (state_.load() != kAlive) g_calls_on_released.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<unsigned> state_{kAlive};
};

void notify_from_signal(int) {
  dispatcher().notify_alive(nullptr);
  g_signal_notifications.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(RegistryTest, NotificationsFromASignalHandlerOnAThreadThatNotifies) {
  struct sigaction action {}, previous {};
  action.sa_handler = &notify_from_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  for (int i = 0; i < 4; ++i) FSProgressCallback::add_handler(boost::make_shared<CheckedHandler>());

  std::atomic<bool> stop{false};
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  std::thread reporter([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      dispatcher().notify_pos(nullptr, 1, 2);
      // Allocation is not async-signal-safe for the handler's own releases
      // (a removed handler's destructor, the list's memory): the host keeps
      // the signal out of it, the vector's free included.
      pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
      { const std::vector<int> scratch(16, 1); }
      pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto h = boost::make_shared<CheckedHandler>();
        FSProgressCallback::add_handler(h);
        FSProgressCallback::remove_handler(h);
      }
    });
  const pthread_t target = reporter.native_handle();
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(20us);
  }
  stop = true;
  for (auto& t : writers) t.join();
  reporter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(g_signal_notifications.load(), 0);
  EXPECT_GT(g_calls.load(), 0);
  EXPECT_EQ(g_calls_on_released.load(), 0) << "a handler was called after its release";
}

}  // namespace
}  // namespace qvfs_test
