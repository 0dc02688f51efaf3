// Cost of a notification through the dispatcher, against unguarded loops
// of its own shape (no protection at all: two entries a turn as the
// dispatcher takes them, and the plain loop unrolled by the compiler) and
// the peers a user would otherwise pick (all in peer_dispatchers.cpp): the
// one-call loop over a vector of shared pointers, Boost.Signals2 with a
// stop-at-first-false combiner and a snapshot held in
// std::atomic<std::shared_ptr>. Also the cost of the writers, against the
// membarrier calls a change cannot avoid and against a vector under a
// mutex, and the heap the list takes per registered handler.
// bench/ratios.py turns the JSON output into the tables of the README.
//
// `--long` runs only the long benchmarks instead: registering 16,384,
// 65,536 and 262,144 handlers one by one, into the list and into a vector
// under a mutex.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "counting_handler.h"
#include "notification_loop.h"
#include "peer_dispatchers.h"
#include "qvfs_globals/progress_callback.h"

// Every allocation of the process through operator new, the library's
// included, counted by the heap it takes: its usable size and the
// allocator's header (one word in glibc). What the structures hold, not
// what the allocator keeps cached.
namespace {
std::atomic<std::int64_t> g_live_bytes{0};
std::int64_t footprint(void* p) {
  return static_cast<std::int64_t>(malloc_usable_size(p) + sizeof(std::size_t));
}
void* counted_new(std::size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(footprint(p), std::memory_order_relaxed);
  return p;
}
void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(footprint(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

using qv::shared::fs::FSProgressCallback;
using qvfs_bench::HandlerPtr;

std::vector<HandlerPtr> make_handlers(std::int64_t n) { return qvfs_bench::make_counting_handlers(n); }

using qvfs_bench::opaque;
using qvfs_bench::run_notifications;

void install(const std::vector<HandlerPtr>& handlers) {
  FSProgressCallback::remove_all_handlers();
  for (const auto& h : handlers) FSProgressCallback::add_handler(h);
}
void install(std::int64_t n) { install(make_handlers(n)); }

// Threads that may run at once beside the benchmark's own: one core is left
// to the thread that measures or writes.
int spare_cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1); }

// The threaded figures give each thread a CPU of its own: the helper (the
// writer, or the thread issuing bare barriers) the first CPU the process may
// use, reader k the (k+2)th. Left to the scheduler, a helper that wakes
// 10,000 times a second lands now and then on a reader's CPU, and the figure
// then shows that preemption, differently in every run.
const std::vector<int>& allowed_cpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> v;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) v.push_back(c);
    return v;
  }();
  return cpus;
}
void pin_calling_thread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}
void pin_helper() {
  if (!allowed_cpus().empty()) pin_calling_thread(allowed_cpus().front());
}
// Readers notifying through the dispatcher without pause while they live.
class BusyReaders {
 public:
  explicit BusyReaders(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        FSProgressCallback& d = FSProgressCallback::get_dispatcher();
        while (!stop_.load(std::memory_order_relaxed)) d.notify_pos(nullptr, 0, 0);
      });
  }
  ~BusyReaders() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// ---- One thread, N handlers ---------------------------------------------

// The peers' objects for each handler count, built before any benchmark runs
// (ReaderRatio's threads use those of 4 handlers).
// Every loop at one count calls the same handler objects, so that none is
// favoured by where its handlers happen to lie in memory.
constexpr std::int64_t kCounts[] = {1, 4, 16, 64, 256};
constexpr std::size_t kMaxCount = 256;
std::unique_ptr<FSProgressCallback> g_unguarded[kMaxCount + 1], g_two_a_turn[kMaxCount + 1],
    g_unrolled[kMaxCount + 1], g_atomic_shared_ptr[kMaxCount + 1], g_signals2[kMaxCount + 1];
std::vector<HandlerPtr> g_handlers[kMaxCount + 1];

void BM_Unguarded(benchmark::State& state) {
  run_notifications(state, opaque(*g_unguarded[state.range(0)]));
}

void BM_UnguardedTwoATurn(benchmark::State& state) {
  run_notifications(state, opaque(*g_two_a_turn[state.range(0)]));
}

void BM_UnguardedUnrolled(benchmark::State& state) {
  run_notifications(state, opaque(*g_unrolled[state.range(0)]));
}

void BM_Dispatcher(benchmark::State& state) {
  install(g_handlers[state.range(0)]);
  run_notifications(state, opaque(FSProgressCallback::get_dispatcher()));
  FSProgressCallback::remove_all_handlers();
}

void BM_Signals2(benchmark::State& state) {
  run_notifications(state, opaque(*g_signals2[state.range(0)]));
}

void BM_AtomicSharedPtr(benchmark::State& state) {
  run_notifications(state, opaque(*g_atomic_shared_ptr[state.range(0)]));
}

// ---- Two things measured in alternation -------------------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Times `a` and `b` in alternating batches, once per iteration, and reports
// the medians of their times per call and of their ratio b / a per
// iteration: a change in the machine's load between two benchmarks then
// does not show as a ratio, as it does on a VM shared with other work.
template <typename A, typename B>
void alternate(benchmark::State& state, int batch, const A& a, const B& b) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ta, tb, ratio;
  auto time = [batch](const auto& f) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / batch;
  };
  bool a_first = true;
  for (auto _ : state) {
    double x = 0, y = 0;
    if (a_first) {
      x = time(a);
      y = time(b);
    } else {
      y = time(b);
      x = time(a);
    }
    a_first = !a_first;
    ta.push_back(x);
    tb.push_back(y);
    ratio.push_back(y / x);
  }
  state.counters["a_ns"] = median(ta);
  state.counters["b_ns"] = median(tb);
  state.counters["ratio"] = median(ratio);
}

// An unguarded loop (a) and the dispatcher (b), N handlers: the one-call
// peer (DispatchRatio), or a loop of the dispatcher's shape
// (DispatchRatioTwoATurn, DispatchRatioUnrolled).
template <std::unique_ptr<FSProgressCallback> (&kBaseline)[kMaxCount + 1]>
void BM_DispatchRatio(benchmark::State& state) {
  install(g_handlers[state.range(0)]);
  FSProgressCallback& unguarded = opaque(*kBaseline[state.range(0)]);
  FSProgressCallback& dispatcher = opaque(FSProgressCallback::get_dispatcher());
  std::int64_t pos = 0;
  alternate(
      state, 2000, [&] { benchmark::DoNotOptimize(unguarded.notify_pos(nullptr, ++pos, 0)); },
      [&] { benchmark::DoNotOptimize(dispatcher.notify_pos(nullptr, ++pos, 0)); });
  FSProgressCallback::remove_all_handlers();
}

// ---- Many threads, in alternating phases -----------------------------------

// T readers, each on a CPU of its own, notify without pause (4 handlers);
// every 20 ms the benchmark's thread switches what they call and what the
// helper does: the unguarded loop with the helper idle, then the dispatcher
// with the helper idle, making add+remove pairs 10,000 times a second, or
// issuing a bare membarrier 10,000 times a second. Each phase's throughput
// is divided by the mean of the unguarded phases on either side of it, and
// the medians of those ratios are reported: a change of the machine's speed
// between two benchmarks seconds apart, as on a VM shared with other work,
// then does not show as a ratio.
void BM_ReaderRatio(benchmark::State& state) {
  enum Phase : int { kUnguarded, kDispatcher, kChurn, kBarriers, kStop };
  struct alignas(128) Count {
    std::atomic<std::uint64_t> n{0};
  };
  const int readers = static_cast<int>(state.range(0));
  syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0);
  install(g_handlers[4]);
  std::atomic<int> phase{kUnguarded};
  std::vector<Count> counts(static_cast<std::size_t>(readers));
  std::vector<std::thread> threads;
  const auto& cpus = allowed_cpus();
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&, r] {
      if (cpus.size() > 1) pin_calling_thread(cpus[1 + static_cast<std::size_t>(r) % (cpus.size() - 1)]);
      FSProgressCallback& unguarded = opaque(*g_unguarded[4]);
      FSProgressCallback& dispatcher = opaque(FSProgressCallback::get_dispatcher());
      std::atomic<std::uint64_t>& count = counts[static_cast<std::size_t>(r)].n;
      std::int64_t pos = 0;
      for (int p; (p = phase.load(std::memory_order_relaxed)) != kStop;) {
        FSProgressCallback& target = p == kUnguarded ? unguarded : dispatcher;
        for (int k = 0; k < 16; ++k) benchmark::DoNotOptimize(target.notify_pos(nullptr, ++pos, 0));
        count.store(count.load(std::memory_order_relaxed) + 16, std::memory_order_relaxed);
      }
    });
  std::thread helper([&] {
    pin_helper();
    const HandlerPtr h = make_handlers(1).front();
    auto next = std::chrono::steady_clock::now();
    for (int p; (p = phase.load(std::memory_order_relaxed)) != kStop;) {
      if (p == kChurn) {
        FSProgressCallback::add_handler(h);
        FSProgressCallback::remove_handler(h);
      } else if (p == kBarriers) {
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
      }
      next += std::chrono::microseconds(100);
      std::this_thread::sleep_until(next);
    }
  });
  // One phase's notifications per second, all readers together, after a
  // settling time.
  auto run_phase = [&](Phase p) {
    using Clock = std::chrono::steady_clock;
    phase.store(p, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto total = [&] {
      std::uint64_t n = 0;
      for (const Count& c : counts) n += c.n.load(std::memory_order_relaxed);
      return n;
    };
    const std::uint64_t n0 = total();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(18));
    const std::uint64_t n1 = total();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(n1 - n0) / seconds;
  };
  std::vector<double> dispatcher, churn, barriers;
  double before = run_phase(kUnguarded);
  for (auto _ : state) {
    for (auto [p, out] : {std::pair{kDispatcher, &dispatcher}, std::pair{kChurn, &churn},
                          std::pair{kBarriers, &barriers}}) {
      const double x = run_phase(p);
      const double after = run_phase(kUnguarded);
      out->push_back(x / ((before + after) / 2));
      before = after;
    }
  }
  phase.store(kStop, std::memory_order_relaxed);
  for (auto& t : threads) t.join();
  helper.join();
  FSProgressCallback::remove_all_handlers();
  state.counters["dispatcher"] = median(dispatcher);
  state.counters["churn"] = median(churn);
  state.counters["barriers"] = median(barriers);
}

// ---- Writers --------------------------------------------------------------

void BM_AddRemovePair(benchmark::State& state) {
  install(16);
  const BusyReaders readers(static_cast<int>(state.range(0)));
  const HandlerPtr h = make_handlers(1).front();
  for (auto _ : state) {
    FSProgressCallback::add_handler(h);
    FSProgressCallback::remove_handler(h);
  }
  FSProgressCallback::remove_all_handlers();
  state.SetItemsProcessed(state.iterations());
}

// Two bare membarriers (a) and an add+remove pair (b), 16 handlers, with
// the same readers running.
void BM_PairRatio(benchmark::State& state) {
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0) {
    state.SkipWithError("membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) is not available");
    return;
  }
  install(16);
  const BusyReaders readers(static_cast<int>(state.range(0)));
  const HandlerPtr h = make_handlers(1).front();
  alternate(
      state, 20,
      [] {
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
      },
      [&] {
        FSProgressCallback::add_handler(h);
        FSProgressCallback::remove_handler(h);
      });
  FSProgressCallback::remove_all_handlers();
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Taking out the last of N entries (the longest search), no reader.
void BM_RemoveHandler(benchmark::State& state) {
  install(state.range(0) - 1);
  const HandlerPtr h = make_handlers(1).front();
  for (auto _ : state) {
    FSProgressCallback::add_handler(h);
    const auto t0 = Clock::now();
    FSProgressCallback::remove_handler(h);
    state.SetIterationTime(seconds_since(t0));
  }
  FSProgressCallback::remove_all_handlers();
}

// Emptying a list of N entries, the list's references included; the
// benchmark holds the handlers too, so none is destroyed.
void BM_RemoveAllHandlers(benchmark::State& state) {
  const std::vector<HandlerPtr> handlers = make_handlers(state.range(0));
  for (auto _ : state) {
    install(handlers);
    const auto t0 = Clock::now();
    FSProgressCallback::remove_all_handlers();
    state.SetIterationTime(seconds_since(t0));
  }
}

// The heap that N registered handlers take, per handler: the bytes that
// operator new has given out and not had back, before and after
// registering handlers made beforehand.
void BM_MemoryPerHandler(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::vector<HandlerPtr> handlers = make_handlers(n);
  double per_handler = 0;
  for (auto _ : state) {
    FSProgressCallback::remove_all_handlers();
    const std::int64_t before = g_live_bytes.load();
    for (const auto& h : handlers) FSProgressCallback::add_handler(h);
    per_handler = static_cast<double>(g_live_bytes.load() - before) / static_cast<double>(n);
  }
  FSProgressCallback::remove_all_handlers();
  state.counters["bytes_per_handler"] = per_handler;
}

// Registering N handlers one by one into an empty list.
void BM_RegisterOneByOne(benchmark::State& state) {
  const std::vector<HandlerPtr> handlers = make_handlers(state.range(0));
  for (auto _ : state) {
    for (const auto& h : handlers) FSProgressCallback::add_handler(h);
    state.PauseTiming();
    FSProgressCallback::remove_all_handlers();
    state.ResumeTiming();
  }
}

// The same into a vector of shared pointers under a mutex, the baseline an
// addition's cost is held to.
void BM_VectorMutexOneByOne(benchmark::State& state) {
  const std::vector<HandlerPtr> handlers = make_handlers(state.range(0));
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<HandlerPtr> list;
    for (const auto& h : handlers) {
      const std::lock_guard<std::mutex> lock(mutex);
      list.push_back(h);
    }
    benchmark::DoNotOptimize(list.data());
    state.PauseTiming();
    list = {};
    state.ResumeTiming();
  }
}

// Additions to a list of N - 1 entries, no reader: what an addition costs
// as the list grows. Each iteration times 16 additions in a row and then
// takes them out untimed; the time given is per addition. (A single timed
// addition after a removal at 65,536 mostly measures the caches that the
// removal's copy of the array emptied.) One round first, untimed: where
// N - 1 entries fill the room but one, as at 65,536, it makes the room the
// rounds keep; the growth it pays is amortised over the additions that
// fill the room, which RegisterOneByOne shows.
void BM_AddHandlerAt(benchmark::State& state) {
  constexpr int kBatch = 16;
  install(state.range(0) - 1);
  const std::vector<HandlerPtr> batch = make_handlers(kBatch);
  for (const auto& h : batch) FSProgressCallback::add_handler(h);
  for (const auto& h : batch) FSProgressCallback::remove_handler(h);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& h : batch) FSProgressCallback::add_handler(h);
    state.SetIterationTime(seconds_since(t0) / kBatch);
    for (const auto& h : batch) FSProgressCallback::remove_handler(h);
  }
  FSProgressCallback::remove_all_handlers();
}

}  // namespace

int main(int argc, char** argv) {
  bool long_run = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--long") == 0) {
      long_run = true;
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      break;
    }
  benchmark::Initialize(&argc, argv);
  if (long_run) {
    for (auto* bm : {benchmark::RegisterBenchmark("RegisterOneByOne", BM_RegisterOneByOne),
                     benchmark::RegisterBenchmark("VectorMutexOneByOne", BM_VectorMutexOneByOne)})
      bm->Arg(16384)->Arg(65536)->Arg(262144)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }

  // First, while the list has never held an entry: storage it keeps for
  // reuse is then counted too.
  benchmark::RegisterBenchmark("MemoryPerHandler", BM_MemoryPerHandler)->Arg(1000)->Iterations(1);

  for (std::int64_t n : kCounts) {
    g_handlers[n] = make_handlers(n);
    g_unguarded[n] = qvfs_bench::make_unguarded(g_handlers[n]);
    g_two_a_turn[n] = qvfs_bench::make_unguarded_two_a_turn(g_handlers[n]);
    g_unrolled[n] = qvfs_bench::make_unguarded_unrolled(g_handlers[n]);
    g_atomic_shared_ptr[n] = qvfs_bench::make_atomic_shared_ptr(g_handlers[n]);
    g_signals2[n] = qvfs_bench::make_signals2(g_handlers[n]);
  }
  for (auto* bm : {benchmark::RegisterBenchmark("Unguarded", BM_Unguarded),
                   benchmark::RegisterBenchmark("UnguardedTwoATurn", BM_UnguardedTwoATurn),
                   benchmark::RegisterBenchmark("UnguardedUnrolled", BM_UnguardedUnrolled),
                   benchmark::RegisterBenchmark("Dispatcher", BM_Dispatcher),
                   benchmark::RegisterBenchmark("Signals2", BM_Signals2),
                   benchmark::RegisterBenchmark("AtomicSharedPtr", BM_AtomicSharedPtr)})
    for (std::int64_t n : kCounts) bm->Arg(n);

  // As long as the others (--benchmark_min_time): a mode that a loop falls
  // into for a few milliseconds does not make the median.
  for (std::int64_t n : kCounts) {
    benchmark::RegisterBenchmark("DispatchRatio", BM_DispatchRatio<g_unguarded>)->Arg(n);
    benchmark::RegisterBenchmark("DispatchRatioTwoATurn", BM_DispatchRatio<g_two_a_turn>)->Arg(n);
    benchmark::RegisterBenchmark("DispatchRatioUnrolled", BM_DispatchRatio<g_unrolled>)->Arg(n);
  }

  // Threads notifying at once: 1, 4 and 14, as many as the cores allow
  // beside the writer.
  std::vector<int> thread_counts;
  for (int t : {1, 4, 14}) thread_counts.push_back(std::min(t, spare_cores()));
  thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()), thread_counts.end());
  for (int t : thread_counts)
    benchmark::RegisterBenchmark("ReaderRatio/threads", BM_ReaderRatio)->Arg(t)->Iterations(10)->UseRealTime();

  const int busy = std::min(8, spare_cores());
  benchmark::RegisterBenchmark("AddRemovePair/busy_readers", BM_AddRemovePair)
      ->Arg(0)->Arg(busy)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("PairRatio/busy_readers", BM_PairRatio)
      ->Arg(0)->Arg(busy)->Iterations(200)->UseRealTime();
  benchmark::RegisterBenchmark("RemoveHandler", BM_RemoveHandler)
      ->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("RemoveAllHandlers", BM_RemoveAllHandlers)
      ->Arg(1000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("AddHandlerAt", BM_AddHandlerAt)
      ->Arg(16)->Arg(65536)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
