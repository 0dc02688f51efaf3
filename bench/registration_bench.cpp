// Cost of a notification through registration handles (each entry a
// forwarder that checks its block count and calls the handler) against the
// same handlers registered directly, and against the unguarded loop of
// peer_dispatchers. Rows: Unguarded/N, Direct/N, Handle/N, and
// BlockedHandle/N (every entry a blocked handle: the check alone).
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "counting_handler.h"
#include "notification_loop.h"
#include "peer_dispatchers.h"
#include "qvfs_globals/progress_registration.h"

namespace {

using qv::shared::fs::FSProgressCallback;
using qv::shared::fs::FSProgressRegistration;

using qvfs_bench::opaque;
using qvfs_bench::run_notifications;

std::unique_ptr<FSProgressCallback> g_unguarded[17];

void BM_Unguarded(benchmark::State& state) {
  run_notifications(state, opaque(*g_unguarded[state.range(0)]));
}

void BM_Direct(benchmark::State& state) {
  FSProgressCallback::remove_all_handlers();
  for (auto& h : qvfs_bench::make_counting_handlers(state.range(0))) FSProgressCallback::add_handler(h);
  run_notifications(state, opaque(FSProgressCallback::get_dispatcher()));
  FSProgressCallback::remove_all_handlers();
}

void run_through_handles(benchmark::State& state, bool blocked) {
  FSProgressCallback::remove_all_handlers();
  std::vector<FSProgressRegistration> handles;
  for (auto& h : qvfs_bench::make_counting_handlers(state.range(0))) {
    handles.emplace_back(h);
    if (blocked) handles.back().block();
  }
  run_notifications(state, opaque(FSProgressCallback::get_dispatcher()));
  for (auto& h : handles) (void)h.reset_and_wait();
}

void BM_Handle(benchmark::State& state) { run_through_handles(state, false); }
void BM_BlockedHandle(benchmark::State& state) { run_through_handles(state, true); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (std::int64_t n : {1, 4, 16}) g_unguarded[n] = qvfs_bench::make_unguarded(qvfs_bench::make_counting_handlers(n));
  for (auto* bm : {benchmark::RegisterBenchmark("Unguarded", BM_Unguarded),
                   benchmark::RegisterBenchmark("Direct", BM_Direct),
                   benchmark::RegisterBenchmark("Handle", BM_Handle),
                   benchmark::RegisterBenchmark("BlockedHandle", BM_BlockedHandle)})
    bm->Arg(1)->Arg(4)->Arg(16);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
