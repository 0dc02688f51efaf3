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

// A dispatch loop over a plain vector of shared pointers, one call a turn,
// with no protection at all: the loop a user would write, kept as a peer.
// Unsafe under any concurrent change.
__attribute__((visibility("default"))) std::unique_ptr<FSProgressCallback> make_unguarded(
    std::vector<HandlerPtr> handlers);

// The references against which the dispatcher's guard is measured: loops
// over one word per handler (its address, as the dispatcher's entries are),
// with no protection at all, the limit that a safe design can reach.
// Two a turn: the dispatcher's own turn (two entries, each with a call site
// of its own, then the odd one), so that a ratio shows the guard and not
// the loop's shape.
__attribute__((visibility("default"))) std::unique_ptr<FSProgressCallback> make_unguarded_two_a_turn(
    std::vector<HandlerPtr> handlers);
// Unrolled: the plain loop with the compiler asked to unroll it eight a
// turn, the shape it picks when nothing constrains it.
__attribute__((visibility("default"))) std::unique_ptr<FSProgressCallback> make_unguarded_unrolled(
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
