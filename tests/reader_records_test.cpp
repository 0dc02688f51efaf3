// The per-thread reader records under many threads: reuse after threads end,
// the writers' scan across blocks, records taken from a late thread-exit
// destructor, and claims racing with writers. Linked with the reclamation
// machinery directly; both fence modes.
#include "reader_records.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "counted_node.h"
#include "hazard_domain.h"

#include "sanitizers.h"

// Counts the aligned allocations of this process: the records' blocks are
// the only ones aligned to a cache line. Not with clang's ThreadSanitizer,
// whose static runtime defines the operators itself.
#if defined(__clang__) && QVFS_THREAD_SANITIZER
#define QVFS_COUNTS_ALLOCATIONS 0
#else
#define QVFS_COUNTS_ALLOCATIONS 1
#endif
namespace {
std::atomic<int> g_line_aligned_allocations{0};
}  // namespace

#if QVFS_COUNTS_ALLOCATIONS
void* operator new(std::size_t size, std::align_val_t align) {
  if (static_cast<std::size_t>(align) == 64) ++g_line_aligned_allocations;
  void* p = std::aligned_alloc(static_cast<std::size_t>(align),
                               (size + static_cast<std::size_t>(align) - 1) /
                                   static_cast<std::size_t>(align) * static_cast<std::size_t>(align));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

namespace qv::shared::fs::detail {
namespace {

using namespace std::chrono_literals;

// The threads here only take a guard and wait: a small stack each, so that
// the hundreds alive at once fit a 32-bit address space even when every
// case runs in one process (8 MiB each would not).
[[maybe_unused]] const bool g_small_stacks = [] {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return false;
  const bool set = pthread_attr_setstacksize(&attr, std::size_t{1} << 20) == 0 &&
                   pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set;
}();

// Starts `body` on a new thread at the end of `threads`. A thread that cannot
// be created (address space or a process limit) fails the test with the
// reason; the caller then lets the ones already started go, rather than
// leave them waiting for one that never comes.
template <typename Body>
bool start_thread(std::vector<std::thread>& threads, Body&& body) {
  try {
    threads.emplace_back(std::forward<Body>(body));
    return true;
  } catch (const std::system_error& e) {
    ADD_FAILURE() << "thread " << threads.size() + 1 << " could not be created: " << e.what();
    return false;
  }
}

// Lets a group of threads wait until all have arrived, then go on together.
class Gate {
 public:
  explicit Gate(int count) : left_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) opened_.notify_all();
    opened_.wait(lock, [&] { return left_ <= 0; });
  }
  // `count` of the expected arrivals will not come.
  void give_up(int count) {
    const std::lock_guard lock(mutex_);
    if ((left_ -= count) <= 0) opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int left_;
};

class ReaderRecordsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !asymmetric_fence_available()) GTEST_SKIP() << "membarrier is not available";
    g_destroyed = 0;
    replace(new Node(1));
    { HazardDomain::Guard g(domain); }  // this thread's record is taken from here on
    baseline = claimed_reader_records();
  }
  void TearDown() override { replace(nullptr); }

  // Publishes `next` and retires what it replaced, as a writer does.
  void replace(Node* next) { domain.retire(domain.exchange(next)); }

  // Starts `count` threads that each take a guard and keep it until
  // `release` is called, then end; returns once all hold their guard.
  struct Holders {
    std::vector<std::thread> threads;
    std::vector<std::uint32_t> index;  // each thread's record
    std::vector<std::atomic<bool>> go;
    Gate holding;

    Holders(HazardDomain& domain, int count) : index(count), go(count), holding(count + 1) {
      threads.reserve(count);
      for (int t = 0; t < count; ++t) {
        const bool started = start_thread(threads, [this, &domain, t] {
          HazardDomain::Guard g(domain);
          index[t] = t_reader_record.load()->index;
          holding.arrive_and_wait();
          while (!go[t].load()) std::this_thread::sleep_for(1ms);
        });
        if (!started) {
          holding.give_up(count - t);
          break;
        }
      }
      holding.arrive_and_wait();
    }
    ~Holders() {
      for (std::size_t t = 0; t < threads.size(); ++t) release(static_cast<int>(t));
    }
    // Whether every thread asked for was started (the test has failed if not).
    bool complete() const { return threads.size() == go.size(); }
    void release(int t) {
      go[t] = true;
      if (threads[t].joinable()) threads[t].join();
    }
  };

  HazardDomain domain{GetParam()};
  unsigned baseline = 0;
};

TEST_P(ReaderRecordsTest, RecordsOfEndedThreadsAreReused) {
  // Thousands of short-lived threads, a few alive at a time, take no more
  // records than there were.
  const unsigned capacity_before = reader_record_capacity();
  for (int wave = 0; wave < 250; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { HazardDomain::Guard g(domain); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(claimed_reader_records(), baseline);
  EXPECT_EQ(reader_record_capacity(), capacity_before);

  // Bursts of many threads alive together grow the records once at most; a
  // second burst of the same size reuses them.
  constexpr int kBurst = 300;
  unsigned capacity_after_first = 0;
  for (int burst = 0; burst < 2; ++burst) {
    Holders holders(domain, kBurst);
    ASSERT_TRUE(holders.complete());
    EXPECT_EQ(claimed_reader_records(), baseline + kBurst);
    for (int t = 0; t < kBurst; ++t) holders.release(t);
    EXPECT_EQ(claimed_reader_records(), baseline);
    if (burst == 0) capacity_after_first = reader_record_capacity();
  }
  EXPECT_GE(capacity_after_first, baseline + kBurst);
  EXPECT_LE(capacity_after_first, 4u * (baseline + kBurst)) << "blocks grew far beyond the need";
  EXPECT_EQ(reader_record_capacity(), capacity_after_first) << "the second burst did not reuse";
}

// Every record taken, then hundreds of threads claim at once: one thread
// builds each new block while the others wait for it, so no block is
// allocated in vain.
TEST_P(ReaderRecordsTest, ABurstBuildsEachBlockOnce) {
  if (!QVFS_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in this build";
  const unsigned free_now = reader_record_capacity() - claimed_reader_records();
  Holders fill(domain, static_cast<int>(free_now));
  ASSERT_TRUE(fill.complete());
  const unsigned capacity_before = reader_record_capacity();
  const int allocations_before = g_line_aligned_allocations.load();
  constexpr int kBurst = 400;
  {
    std::atomic<bool> go{false}, done{false};
    std::atomic<int> ready{0}, holding{0};
    std::vector<std::thread> burst;
    burst.reserve(kBurst);
    for (int t = 0; t < kBurst; ++t) {
      const bool started = start_thread(burst, [&] {
        ++ready;
        while (!go) std::this_thread::yield();
        HazardDomain::Guard g(domain);  // every thread's first guard, at once
        ++holding;
        while (!done) std::this_thread::sleep_for(1ms);
      });
      if (!started) break;
    }
    const int started = static_cast<int>(burst.size());
    while (ready < started) std::this_thread::yield();
    go = true;
    while (holding < started) std::this_thread::yield();
    done = true;
    for (auto& t : burst) t.join();
    if (started < kBurst) return;  // failed above
  }
  const int allocations = g_line_aligned_allocations.load() - allocations_before;
  int blocks_added = 0;
  for (unsigned c = capacity_before; c < reader_record_capacity(); c *= 2) ++blocks_added;
  EXPECT_GE(reader_record_capacity(), capacity_before + kBurst);
  EXPECT_EQ(allocations, blocks_added) << "blocks allocated and thrown away";
  for (int t = 0; t < static_cast<int>(free_now); ++t) fill.release(t);
}

TEST_P(ReaderRecordsTest, WritersSeeHoldersInEveryBlock) {
  constexpr int kHolders = 200;  // into the third block
  Holders holders(domain, kHolders);
  ASSERT_TRUE(holders.complete());
  replace(new Node(2));
  EXPECT_EQ(g_destroyed.load(), 0);
  // Let the holders go in order of their records, the furthest last: the
  // node must outlive every one of them.
  std::vector<int> order(kHolders);
  for (int t = 0; t < kHolders; ++t) order[t] = t;
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return holders.index[a] < holders.index[b]; });
  EXPECT_GE(holders.index[order.back()], 128u);
  for (int i = 0; i < kHolders; ++i) {
    EXPECT_EQ(g_destroyed.load(), 0) << "destroyed while record " << holders.index[order[i]]
                                     << " still held it";
    holders.release(order[i]);
  }
  EXPECT_EQ(g_destroyed.load(), 1);
}

// A destructor of a pthread key of the host's that runs after the library's
// own key destructor took the thread's record back: its notification gets a
// record for that guard only and returns it. The destructor re-arms itself
// once, so its second call comes in a later round than the library's, in
// whichever order glibc visits the two keys.
struct LateExitDestructor {
  static inline pthread_key_t key;
  static inline HazardDomain* domain;
  static inline char first_round, later_round;
  static inline std::atomic<int> seen{0};
  static inline std::atomic<unsigned> claimed_inside{0};
  static inline std::atomic<bool> thread_kept_a_record{true};

  static void run(void* value) {
    if (value == &first_round) {
      pthread_setspecific(key, &later_round);
      return;
    }
    {
      HazardDomain::Guard g(*domain);
      const auto* node = static_cast<const Node*>(g.get());
      seen = node != nullptr ? node->value.load() : -1;  // -1: the guard was refused
      claimed_inside = claimed_reader_records();
    }
    thread_kept_a_record = t_reader_record.load() != nullptr;
  }
};

TEST_P(ReaderRecordsTest, LateThreadExitDestructorTakesARecordForOneGuard) {
  using Late = LateExitDestructor;
  ASSERT_EQ(pthread_key_create(&Late::key, &Late::run), 0);
  Late::domain = &domain;
  Late::seen = 0;
  std::thread([] {
    pthread_setspecific(Late::key, &Late::first_round);
    HazardDomain::Guard g(*Late::domain);  // the thread's own record
  }).join();
  pthread_key_delete(Late::key);
  EXPECT_EQ(Late::seen.load(), 1) << "the late notification did not see the published node";
  EXPECT_EQ(Late::claimed_inside.load(), baseline + 1);
  EXPECT_FALSE(Late::thread_kept_a_record.load()) << "a record outlived the thread's release";
  EXPECT_EQ(claimed_reader_records(), baseline);
}

// A destructor of a host's pthread key that re-arms itself until glibc's last
// round of thread-exit destructors, and only then sends the thread's first
// notification: the record it takes is never given back by a key destructor
// (there is no later round), and must be taken back all the same once the
// thread has ended, before the records grow.
struct LastRoundFirstNotification {
  static inline pthread_key_t key;
  static inline HazardDomain* domain;
  static void run(void* value) {
    const auto round = reinterpret_cast<std::uintptr_t>(value);
    if (round < PTHREAD_DESTRUCTOR_ITERATIONS) {
      pthread_setspecific(key, reinterpret_cast<void*>(round + 1));
      return;
    }
    HazardDomain::Guard g(*domain);
  }
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_P(ReaderRecordsTest, FirstNotificationsFromTheLastExitRoundLoseNoRecord) {
  // ThreadSanitizer's runtime takes the thread's own state down in that last
  // round, and then faults on any instrumented access.
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer cannot run code in the last exit round";
  using Last = LastRoundFirstNotification;
  ASSERT_EQ(pthread_key_create(&Last::key, &Last::run), 0);
  Last::domain = &domain;
  const unsigned capacity_before = reader_record_capacity();
  const int threads = static_cast<int>(capacity_before) * 3;  // more than all records
  for (int t = 0; t < threads; ++t)
    std::thread([] { pthread_setspecific(Last::key, reinterpret_cast<void*>(1)); }).join();
  pthread_key_delete(Last::key);
  EXPECT_EQ(reader_record_capacity(), capacity_before) << "records of ended threads were lost";
  EXPECT_LE(claimed_reader_records(), capacity_before);
}

TEST_P(ReaderRecordsTest, ShortLivedReadersWhileAWriterReplaces) {
  std::atomic<bool> stop{false};
  std::atomic<long> bad_reads{0}, guards{0};
  std::thread writer([&] {
    int n = 1;
    while (!stop.load(std::memory_order_relaxed)) replace(new Node(++n));
  });
  // Hundreds of threads, up to 96 alive at once, so that claims and
  // releases cross block boundaries while the writer scans.
  for (int wave = 0; wave < 6; ++wave) {
    std::vector<std::thread> readers;
    for (int r = 0; r < 96; ++r) {
      const bool started = start_thread(readers, [&] {
        for (int i = 0; i < 50; ++i) {
          HazardDomain::Guard g(domain);
          const auto* node = static_cast<const Node*>(g.get());
          if (node != nullptr && node->value.load(std::memory_order_relaxed) <= 0) ++bad_reads;
          HazardDomain::Guard nested(domain);
          const auto* inner = static_cast<const Node*>(nested.get());
          if (inner != nullptr && inner->value.load(std::memory_order_relaxed) <= 0) ++bad_reads;
          ++guards;
        }
      });
      if (!started) break;
    }
    for (auto& t : readers) t.join();
  }
  stop = true;
  writer.join();
  EXPECT_EQ(guards.load(), 6 * 96 * 50);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(claimed_reader_records(), baseline);
}

INSTANTIATE_TEST_SUITE_P(Fences, ReaderRecordsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Membarrier" : "SeqCst"; });

}  // namespace
}  // namespace qv::shared::fs::detail
