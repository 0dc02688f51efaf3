// Many reporters notifying while writers change the list and handlers
// change it from inside, with handlers that detect a call after their
// release, and a call on a thread after that thread removed them. Bounded
// in time; meant to run under the sanitizers too.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "trace_handler.h"

namespace qvfs_test {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_live{0};
std::atomic<long> g_calls_after_release{0};
std::atomic<long> g_calls{0};
std::atomic<long> g_calls_after_own_removal{0};

class StressHandler : public FSProgressCallback {
 public:
  enum Behaviour { kPlain, kRemovesItself, kNests, kAnswersFalse };
  static constexpr unsigned kAlive = 0xa11e, kReleased = 0xdead;

  explicit StressHandler(Behaviour b) : behaviour_(b) { ++g_live; }
  ~StressHandler() override {
    state_.store(kReleased);
    --g_live;
  }

  bool notify_pos(void* context, std::int64_t depth, std::int64_t) override {
    check();
    switch (behaviour_) {
      case kRemovesItself:
        // Its only entry: no walk of this thread may call it from here on,
        // however deeply the walks under way are nested.
        FSProgressCallback::remove_handler(HandlerPtr(HandlerPtr(), this));
        removed_by_.store(std::this_thread::get_id());
        return true;
      case kNests:
        if (depth < 3) dispatcher().notify_pos(context, depth + 1, 0);
        return true;
      case kAnswersFalse:
        return false;
      case kPlain:
        break;
    }
    return true;
  }
  bool notify_alive(void*) override { return check(), true; }
  void notify_end(void*) override { check(); }

 private:
  void check() {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    if (state_.load() != kAlive) ++g_calls_after_release;
    if (removed_by_.load() == std::this_thread::get_id()) ++g_calls_after_own_removal;
  }
  std::atomic<unsigned> state_{kAlive};
  std::atomic<std::thread::id> removed_by_{};
  const Behaviour behaviour_;
};

TEST_F(RegistryTest, ReportersAndWritersTogether) {
  constexpr int kReporters = 4, kWriters = 3;
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  std::atomic<bool> stop{false};

  std::vector<std::thread> threads;
  for (int r = 0; r < kReporters; ++r)
    threads.emplace_back([&] {
      int context = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        FSProgressCallback& d = dispatcher();
        d.notify_pos(&context, 0, 0);
        d.notify_alive(&context);
        d.notify_end(&context);
      }
    });
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      std::mt19937 rng(1234u + static_cast<unsigned>(w));
      std::vector<HandlerPtr> mine;
      while (!stop.load(std::memory_order_relaxed)) {
        const unsigned op = rng() % 16;
        if (op < 7 || mine.empty()) {
          auto h = boost::make_shared<StressHandler>(static_cast<StressHandler::Behaviour>(rng() % 4));
          FSProgressCallback::add_handler(h);
          mine.push_back(std::move(h));
        } else if (op < 15) {
          const std::size_t i = rng() % mine.size();
          FSProgressCallback::remove_handler(mine[i]);
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          FSProgressCallback::remove_all_handlers();
        }
        if (mine.size() > 24) mine.erase(mine.begin());  // the list alone keeps those alive
      }
    });
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_GT(g_calls.load(), 0);
  EXPECT_EQ(g_calls_after_release.load(), 0);
  EXPECT_EQ(g_calls_after_own_removal.load(), 0);
  FSProgressCallback::remove_all_handlers();
  EXPECT_EQ(g_live.load(), 0) << "handlers outlived their last entry";
}

// Counts notify_alive calls from any thread.
struct AliveCounter : FSProgressCallback {
  bool notify_alive(void*) override { return ++calls, true; }
  std::atomic<int> calls{0};
};

// Many threads that each notify once and end: every notification reaches
// the handler, and the handler is released when its entry goes. (Record
// reuse itself is checked in hazard_domain_test.)
TEST_F(RegistryTest, ShortLivedReporterThreads) {
  auto counter = boost::make_shared<AliveCounter>();
  FSProgressCallback::add_handler(counter);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([] { dispatcher().notify_alive(nullptr); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(counter->calls.load(), 400);
  FSProgressCallback::remove_all_handlers();
  EXPECT_EQ(counter.use_count(), 1);
}

// A thread_local of the host's is destroyed at thread exit, before the
// library's thread-exit key gives the thread's reader record back; a
// notification from its destructor must still work. (A notification from a
// later thread-exit destructor is tested with the records themselves.)
TEST_F(RegistryTest, NotificationFromAThreadLocalDestructorAtThreadExit) {
  auto counter = boost::make_shared<AliveCounter>();
  FSProgressCallback::add_handler(counter);
  struct NotifiesOnExit {
    ~NotifiesOnExit() { dispatcher().notify_alive(nullptr); }
  };
  std::thread([] {
    static thread_local NotifiesOnExit on_exit;
    (void)&on_exit;                         // constructed first, so destroyed last
    dispatcher().notify_alive(nullptr);     // takes the thread's record
  }).join();
  EXPECT_EQ(counter->calls.load(), 2);
}

}  // namespace
}  // namespace qvfs_test
