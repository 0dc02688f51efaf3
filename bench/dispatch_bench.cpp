// Cost of a notification through the dispatcher, against an unguarded
// baseline (the same loop over a plain vector, no protection at all) and the
// peers a user would otherwise pick (all in peer_dispatchers.cpp): Boost.Signals2 with a stop-at-first-false
// combiner and a snapshot held in std::atomic<std::shared_ptr>. Also the cost
// of the writers. bench/ratios.py turns the JSON output into the table of
// ratios in the README.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "counting_handler.h"
#include "peer_dispatchers.h"
#include "qvfs_globals/progress_callback.h"

namespace {

using qv::shared::fs::FSProgressCallback;
using qvfs_bench::HandlerPtr;

std::vector<HandlerPtr> make_handlers(std::int64_t n) { return qvfs_bench::make_counting_handlers(n); }

// Keeps the compiler from seeing which object a reference names, so that
// both loops pay the same virtual call.
FSProgressCallback& opaque(FSProgressCallback& c) {
  FSProgressCallback* p = &c;
  benchmark::DoNotOptimize(p);
  return *p;
}

void run_notifications(benchmark::State& state, FSProgressCallback& target) {
  std::int64_t pos = 0;
  for (auto _ : state) benchmark::DoNotOptimize(target.notify_pos(nullptr, ++pos, 0));
  state.SetItemsProcessed(state.iterations());
}

void install(std::int64_t n) {
  FSProgressCallback::remove_all_handlers();
  for (auto& h : make_handlers(n)) FSProgressCallback::add_handler(h);
}

// ---- One thread, N handlers ---------------------------------------------

// The peers' objects for each handler count, built before any benchmark runs:
// threads of one run reach them before the run's start barrier.
constexpr std::int64_t kCounts[] = {1, 4, 16};
std::unique_ptr<FSProgressCallback> g_unguarded[17], g_atomic_shared_ptr[17], g_signals2[17];

void BM_Unguarded(benchmark::State& state) {
  run_notifications(state, opaque(*g_unguarded[state.range(0)]));
}

void BM_Dispatcher(benchmark::State& state) {
  if (state.thread_index() == 0) install(state.range(0));
  run_notifications(state, opaque(FSProgressCallback::get_dispatcher()));
  if (state.thread_index() == 0) FSProgressCallback::remove_all_handlers();
}

void BM_Signals2(benchmark::State& state) {
  run_notifications(state, opaque(*g_signals2[state.range(0)]));
}

void BM_AtomicSharedPtr(benchmark::State& state) {
  run_notifications(state, opaque(*g_atomic_shared_ptr[state.range(0)]));
}

// ---- Many threads, with and without a writer churning the list ----------

// Adds and removes a handler about 10,000 times a second while it lives.
class Churn {
 public:
  Churn()
      : thread_([this] {
          const HandlerPtr h = make_handlers(1).front();
          auto next = std::chrono::steady_clock::now();
          while (!stop_.load(std::memory_order_relaxed)) {
            FSProgressCallback::add_handler(h);
            FSProgressCallback::remove_handler(h);
            ++pairs_;
            next += std::chrono::microseconds(100);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Churn() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t pairs() const { return pairs_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> pairs_{0};
  std::thread thread_;
};

void BM_DispatcherWithChurn(benchmark::State& state) {
  static std::unique_ptr<Churn> churn;
  static std::chrono::steady_clock::time_point started;
  if (state.thread_index() == 0) {
    install(state.range(0));
    churn = std::make_unique<Churn>();
    started = std::chrono::steady_clock::now();
  }
  run_notifications(state, opaque(FSProgressCallback::get_dispatcher()));
  if (state.thread_index() == 0) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["churn_pairs_per_s"] = static_cast<double>(churn->pairs()) / seconds;
    churn.reset();
    FSProgressCallback::remove_all_handlers();
  }
}

// ---- Writers --------------------------------------------------------------

void BM_AddRemovePair(benchmark::State& state) {
  const int busy_readers = static_cast<int>(state.range(0));
  install(16);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < busy_readers; ++i)
    readers.emplace_back([&] {
      FSProgressCallback& d = FSProgressCallback::get_dispatcher();
      while (!stop.load(std::memory_order_relaxed)) d.notify_pos(nullptr, 0, 0);
    });
  const HandlerPtr h = make_handlers(1).front();
  for (auto _ : state) {
    FSProgressCallback::add_handler(h);
    FSProgressCallback::remove_handler(h);
  }
  stop = true;
  for (auto& t : readers) t.join();
  FSProgressCallback::remove_all_handlers();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (std::int64_t n : kCounts) {
    g_unguarded[n] = qvfs_bench::make_unguarded(make_handlers(n));
    g_atomic_shared_ptr[n] = qvfs_bench::make_atomic_shared_ptr(make_handlers(n));
    g_signals2[n] = qvfs_bench::make_signals2(make_handlers(n));
  }
  for (auto* bm : {benchmark::RegisterBenchmark("Unguarded", BM_Unguarded),
                   benchmark::RegisterBenchmark("Dispatcher", BM_Dispatcher),
                   benchmark::RegisterBenchmark("Signals2", BM_Signals2),
                   benchmark::RegisterBenchmark("AtomicSharedPtr", BM_AtomicSharedPtr)})
    bm->Arg(1)->Arg(4)->Arg(16);

  // Threads notifying at once, up to half the machine's cores.
  const int max_threads = std::max(2, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  for (auto* bm : {benchmark::RegisterBenchmark("Unguarded/threads", BM_Unguarded),
                   benchmark::RegisterBenchmark("Dispatcher/threads", BM_Dispatcher),
                   benchmark::RegisterBenchmark("DispatcherWithChurn/threads", BM_DispatcherWithChurn),
                   benchmark::RegisterBenchmark("AtomicSharedPtr/threads", BM_AtomicSharedPtr),
                   benchmark::RegisterBenchmark("Signals2/threads", BM_Signals2)}) {
    bm->Arg(4)->UseRealTime();
    for (int t : {1, 2, 4, 8})
      if (t <= max_threads) bm->Threads(t);
  }

  benchmark::RegisterBenchmark("AddRemovePair/busy_readers", BM_AddRemovePair)->Arg(0)->Arg(2)->Arg(4);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
