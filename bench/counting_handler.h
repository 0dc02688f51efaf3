// The cheap handler of the benchmarks. Defined in its own translation unit so
// that no loop can devirtualise or inline its call: every loop measured pays
// the same indirect call the dispatcher pays.
#ifndef QVFS_GLOBALS_BENCH_COUNTING_HANDLER_H
#define QVFS_GLOBALS_BENCH_COUNTING_HANDLER_H

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "qvfs_globals/progress_callback.h"

namespace qvfs_bench {

using HandlerPtr = boost::shared_ptr<qv::shared::fs::FSProgressCallback>;

// `n` handlers that each bump a counter of the calling thread and answer true.
std::vector<HandlerPtr> make_counting_handlers(std::int64_t n);

}  // namespace qvfs_bench

#endif  // QVFS_GLOBALS_BENCH_COUNTING_HANDLER_H
