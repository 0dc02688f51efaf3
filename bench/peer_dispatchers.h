// The loops the dispatcher is measured against, built into a shared library
// of their own so that every loop measured calls its handlers across the
// same kind of library boundary as the real dispatcher does (on the machines
// measured, an indirect call from a shared library into the executable costs
// about 1.3 ns more than the same call made inside the executable).
#ifndef QVFS_GLOBALS_BENCH_PEER_DISPATCHERS_H
#define QVFS_GLOBALS_BENCH_PEER_DISPATCHERS_H

#include <memory>
#include <vector>

#include "counting_handler.h"

namespace qvfs_bench {

using qv::shared::fs::FSProgressCallback;

// The same dispatch loop over a plain vector, with no protection at all:
// unsafe under any concurrent change, the limit that a safe design can reach.
__attribute__((visibility("default"))) std::unique_ptr<FSProgressCallback> make_unguarded(
    std::vector<HandlerPtr> handlers);

// A snapshot in std::atomic<std::shared_ptr>: one shared reference count
// touched by every notification.
__attribute__((visibility("default"))) std::unique_ptr<FSProgressCallback> make_atomic_shared_ptr(
    std::vector<HandlerPtr> handlers);

// Boost.Signals2 with a combiner that stops at the first false.
__attribute__((visibility("default"))) std::unique_ptr<FSProgressCallback> make_signals2(
    std::vector<HandlerPtr> handlers);

}  // namespace qvfs_bench

#endif  // QVFS_GLOBALS_BENCH_PEER_DISPATCHERS_H
