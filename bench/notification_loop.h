// The loop every dispatch benchmark times: notify_pos on one target, called
// through a reference the compiler cannot see through, so that every loop
// measured pays the same virtual call.
#ifndef QVFS_GLOBALS_BENCH_NOTIFICATION_LOOP_H
#define QVFS_GLOBALS_BENCH_NOTIFICATION_LOOP_H

#include <cstdint>

#include <benchmark/benchmark.h>

#include "qvfs_globals/progress_callback.h"

namespace qvfs_bench {

inline qv::shared::fs::FSProgressCallback& opaque(qv::shared::fs::FSProgressCallback& c) {
  qv::shared::fs::FSProgressCallback* p = &c;
  benchmark::DoNotOptimize(p);
  return *p;
}

inline void run_notifications(benchmark::State& state, qv::shared::fs::FSProgressCallback& target) {
  std::int64_t pos = 0;
  for (auto _ : state) benchmark::DoNotOptimize(target.notify_pos(nullptr, ++pos, 0));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace qvfs_bench

#endif  // QVFS_GLOBALS_BENCH_NOTIFICATION_LOOP_H
