// Cost of a notification through registration handles (each entry a
// forwarder that checks its block count and calls the handler) against the
// same handlers registered directly, and against the unguarded loop of
// peer_dispatchers. Rows: Unguarded/N, Direct/N, Handle/N, BlockedHandle/N
// (every entry a blocked handle: the check alone) and TrackedHandle/N (every
// entry a handle made from a weak_ptr), at 1, 4, 16 and 64 handlers, and
// TrackedFloor/N, what tracking must cost: a plain loop that locks each
// handler's weak_ptr, calls it and lets go; then Direct, TrackedHandle and
// TrackedFloor with 4 handlers on 1, 4 and 14 reporter threads at once
// (DirectThreads/4/threads:T, TrackedThreads/4/threads:T,
// TrackedFloorThreads/4/threads:T).
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/weak_ptr.hpp>

#include "counting_handler.h"
#include "notification_loop.h"
#include "peer_dispatchers.h"
#include "qvfs_globals/progress_registration.h"

namespace {

using qv::shared::fs::FSProgressCallback;
using qv::shared::fs::FSProgressRegistration;

using qvfs_bench::opaque;
using qvfs_bench::run_notifications;

std::unique_ptr<FSProgressCallback> g_unguarded[65];

// One weak_ptr lock() and release per handler and call, and nothing else.
class LockEachWeak final : public FSProgressCallback {
 public:
  explicit LockEachWeak(const std::vector<qvfs_bench::HandlerPtr>& handlers)
      : owners_(handlers), weak_(handlers.begin(), handlers.end()) {}
  bool notify_begin(void*, PROGRESS_TYPE, const char*, const char*) override { return true; }
  bool notify_begin_phase(void*, int, int, const char*) override { return true; }
  bool notify_pos(void* context, std::int64_t value1, std::int64_t value2) override {
    for (const auto& w : weak_)
      if (const auto h = w.lock(); h && !h->notify_pos(context, value1, value2)) return false;
    return true;
  }
  bool notify_alive(void*) override { return true; }
  void notify_end(void*) override {}

 private:
  const std::vector<qvfs_bench::HandlerPtr> owners_;
  const std::vector<boost::weak_ptr<FSProgressCallback>> weak_;
};
std::unique_ptr<FSProgressCallback> g_tracked_floor[65];

void BM_TrackedFloor(benchmark::State& state) {
  run_notifications(state, opaque(*g_tracked_floor[state.range(0)]));
}

void BM_Unguarded(benchmark::State& state) {
  run_notifications(state, opaque(*g_unguarded[state.range(0)]));
}

void BM_Direct(benchmark::State& state) {
  FSProgressCallback::remove_all_handlers();
  for (auto& h : qvfs_bench::make_counting_handlers(state.range(0))) FSProgressCallback::add_handler(h);
  run_notifications(state, opaque(FSProgressCallback::get_dispatcher()));
  FSProgressCallback::remove_all_handlers();
}

enum class Through { handle, blocked, tracked };

void run_through_handles(benchmark::State& state, Through through) {
  std::vector<FSProgressRegistration> handles;
  std::vector<qvfs_bench::HandlerPtr> owners;
  if (state.thread_index() == 0) {
    FSProgressCallback::remove_all_handlers();
    owners = qvfs_bench::make_counting_handlers(state.range(0));
    for (auto& h : owners) {
      if (through == Through::tracked) {
        handles.emplace_back(boost::weak_ptr<FSProgressCallback>(h));
      } else {
        handles.emplace_back(h);
      }
      if (through == Through::blocked) handles.back().block();
    }
  }
  run_notifications(state, opaque(FSProgressCallback::get_dispatcher()));
  if (state.thread_index() == 0)
    for (auto& h : handles) (void)h.reset_and_wait();
}

void BM_Handle(benchmark::State& state) { run_through_handles(state, Through::handle); }
void BM_BlockedHandle(benchmark::State& state) { run_through_handles(state, Through::blocked); }
void BM_TrackedHandle(benchmark::State& state) { run_through_handles(state, Through::tracked); }

void BM_DirectThreads(benchmark::State& state) {
  std::vector<qvfs_bench::HandlerPtr> owners;
  if (state.thread_index() == 0) {
    FSProgressCallback::remove_all_handlers();
    owners = qvfs_bench::make_counting_handlers(state.range(0));
    for (auto& h : owners) FSProgressCallback::add_handler(h);
  }
  run_notifications(state, opaque(FSProgressCallback::get_dispatcher()));
  if (state.thread_index() == 0) FSProgressCallback::remove_all_handlers();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (std::int64_t n : {1, 4, 16, 64}) {
    g_unguarded[n] = qvfs_bench::make_unguarded(qvfs_bench::make_counting_handlers(n));
    g_tracked_floor[n] = std::make_unique<LockEachWeak>(qvfs_bench::make_counting_handlers(n));
  }
  for (auto* bm : {benchmark::RegisterBenchmark("Unguarded", BM_Unguarded),
                   benchmark::RegisterBenchmark("Direct", BM_Direct),
                   benchmark::RegisterBenchmark("Handle", BM_Handle),
                   benchmark::RegisterBenchmark("BlockedHandle", BM_BlockedHandle),
                   benchmark::RegisterBenchmark("TrackedHandle", BM_TrackedHandle),
                   benchmark::RegisterBenchmark("TrackedFloor", BM_TrackedFloor)})
    bm->Arg(1)->Arg(4)->Arg(16)->Arg(64);
  for (auto* bm : {benchmark::RegisterBenchmark("DirectThreads", BM_DirectThreads),
                   benchmark::RegisterBenchmark("TrackedThreads", BM_TrackedHandle),
                   benchmark::RegisterBenchmark("TrackedFloorThreads", BM_TrackedFloor)})
    bm->Arg(4)->Threads(1)->Threads(4)->Threads(14)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
