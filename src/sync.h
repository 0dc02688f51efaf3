// The atomic type and the thread-local storage of the reclamation machinery
// (hazard_domain, reader_records), named in one place so that a checker of
// the C++ memory model can build those very sources against its own
// instrumented types: it defines QVFS_SYNC_HEADER to a header of its own
// that provides the same names.
#ifndef QVFS_GLOBALS_SRC_SYNC_H
#define QVFS_GLOBALS_SRC_SYNC_H

// Whether ThreadSanitizer watches, which decides the fence mode.
#include "sanitizers.h"

#if defined(QVFS_SYNC_HEADER)
#include QVFS_SYNC_HEADER
#else
#include <atomic>

namespace qv::shared::fs::detail {

template <typename T>
using Atomic = std::atomic<T>;

// A thread's own variable. Declared QVFS_THREAD_LOCAL ThreadLocal<T>.
template <typename T>
using ThreadLocal = T;

// A plain field that threads hand over to each other through the atomics
// around it (a node's links): the checker's header watches it for races.
template <typename T>
using Plain = T;

// Orders the compiler only: what a signal handler on this thread, or the
// writers' membarrier, sees in program order.
inline void compiler_fence() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

// A sequentially consistent fence, for the rare paths whose argument needs
// one (a record's claim, a writer's check of the records). Nothing under
// ThreadSanitizer, which has no model of fences (GCC refuses them there):
// it runs the domain in its all-atomic mode, whose argument needs none.
inline void thread_fence() noexcept {
#if !QVFS_THREAD_SANITIZER
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace qv::shared::fs::detail

// Initial-exec TLS, constant-initialised: one thread-pointer-relative access,
// no call into the dynamic loader (which may allocate for a library loaded
// late) and no initialisation check at each use.
#define QVFS_THREAD_LOCAL constinit thread_local __attribute__((tls_model("initial-exec")))
#endif

// Places where a test may interrupt the reclamation machinery (with a signal,
// say). Nothing at all unless the sources are built with QVFS_TEST_POINTS,
// as one test target builds them; that target defines test_point().
#if defined(QVFS_TEST_POINTS)
namespace qv::shared::fs::detail {
enum class TestPoint {
  kClaimTaken,         // a thread's own record taken, not yet its record
  kEntryAnnounced,     // a guard's node announced in its slot and confirmed, not yet walked
  kPinAnnounced,       // a deep guard's node announced in the spare and confirmed, not pinned
  kExitSlotCleared,    // a guard's slot cleared, its level not given back
  kReleaseBitCleared,  // a record's taken bit cleared, the record not on the free list
  kThreadExit,         // the thread-exit destructor, before the record goes back
  kBuildingBlock,      // inside the building of a block, before its allocation
  kDestroying,         // inside a release, before its first destroy function
  kAdditionRetiring,   // an addition made, the array it replaced not yet retired
  kTakeBackRead,       // a take-back has read a taken record's owner, not yet asked the kernel
  kTakeBackChecked,    // a take-back found the owner ended, not yet took the record
  kDestroyingBooks,    // an array's destruction inside its first bookkeeping, under the list's lock
};
void test_point(TestPoint point) noexcept;
}  // namespace qv::shared::fs::detail
#define QVFS_TEST_POINT(point) \
  ::qv::shared::fs::detail::test_point(::qv::shared::fs::detail::TestPoint::point)
#else
#define QVFS_TEST_POINT(point) ((void)0)
#endif

#endif  // QVFS_GLOBALS_SRC_SYNC_H
