// Statically defined trace points (USDT, provider qvfs_globals) at the
// library's decisions, for bpftrace, perf and SystemTap; docs/tracing.md lists
// them with their arguments.
//
// Each probe is a `nop` and a note in .note.stapsdt, guarded by a semaphore
// that a tracer raises while it is attached: nobody attached, a probe costs a
// load and a branch not taken, and its arguments are not computed. Every
// argument is passed as one machine word (intptr_t), which the tools read
// from a register of the full width: pointers as addresses, counts and codes
// as signed integers. On 32-bit architectures that is 4 bytes, and the
// nanoseconds of wait_end wrap past about two seconds there.
//
// Built with them where the build found <sys/sdt.h> (QVFS_GLOBALS_HAVE_SDT);
// elsewhere every macro below is nothing and the library is the same without
// them. The semaphores have hidden visibility and the version script keeps
// them local: the probes add no exported name.
#ifndef QVFS_GLOBALS_SRC_PROBES_H
#define QVFS_GLOBALS_SRC_PROBES_H

#include <time.h>

#include <cstdint>
#include <type_traits>

// Every probe of the library, once: X(name).
#define QVFS_PROBE_NAMES(X)                                                          \
  X(veto) X(handler_added) X(handler_removed) X(handlers_cleared) X(handler_released) \
  X(handle_added) X(registration_blocked) X(registration_unblocked) X(tracked_expired) \
  X(wait_begin) X(wait_end) X(barrier) X(barrier_mode) X(release_pass) X(records_block) \
  X(fork_child) X(notification_refused)

namespace qv::shared::fs::detail::probe {

// The notification a veto answered (veto's first argument).
enum Notification : std::intptr_t { kBegin = 0, kBeginPhase = 1, kPos = 2, kAlive = 3, kEnd = 4 };
// The barriers (barrier's argument, barrier_mode's first).
enum Barrier : std::intptr_t { kMembarrier = 0, kPageProtection = 1, kFenced = 2 };
// Why a notification protected nothing (notification_refused's argument).
enum Refusal : std::intptr_t { kNoRecord = 1, kPinInterrupted = 2 };
// How a handler's reference left the list (handler_released's second).
enum Release : std::intptr_t { kByRemoval = 0, kByClearing = 1 };

template <typename T>
inline std::intptr_t word(T value) noexcept {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(value));
  else
    return static_cast<std::intptr_t>(value);
}

}  // namespace qv::shared::fs::detail::probe

#if defined(QVFS_GLOBALS_HAVE_SDT) && QVFS_GLOBALS_HAVE_SDT

#define _SDT_HAS_SEMAPHORES 1
#include <sys/sdt.h>

#define QVFS_PROBE_DECLARE_SEMAPHORE(name) \
  extern volatile unsigned short qvfs_globals_##name##_semaphore __attribute__((visibility("hidden")));
extern "C" {
QVFS_PROBE_NAMES(QVFS_PROBE_DECLARE_SEMAPHORE)
}
#undef QVFS_PROBE_DECLARE_SEMAPHORE

// Whether a tracer is attached to the probe: for work done only for it.
#define QVFS_PROBE_ENABLED(name) __builtin_expect(qvfs_globals_##name##_semaphore != 0, 0)

#define QVFS_PROBE_ARG(x) ::qv::shared::fs::detail::probe::word(x)
#define QVFS_PROBE1(name, a)                                  \
  do {                                                        \
    if (QVFS_PROBE_ENABLED(name))                             \
      STAP_PROBE1(qvfs_globals, name, QVFS_PROBE_ARG(a));     \
  } while (0)
#define QVFS_PROBE2(name, a, b)                                                   \
  do {                                                                            \
    if (QVFS_PROBE_ENABLED(name))                                                 \
      STAP_PROBE2(qvfs_globals, name, QVFS_PROBE_ARG(a), QVFS_PROBE_ARG(b));      \
  } while (0)
#define QVFS_PROBE3(name, a, b, c)                                                          \
  do {                                                                                      \
    if (QVFS_PROBE_ENABLED(name))                                                           \
      STAP_PROBE3(qvfs_globals, name, QVFS_PROBE_ARG(a), QVFS_PROBE_ARG(b), QVFS_PROBE_ARG(c)); \
  } while (0)

#else

// The arguments are named, not evaluated.
#define QVFS_PROBE_ENABLED(name) false
#define QVFS_PROBE1(name, a) ((void)sizeof(a))
#define QVFS_PROBE2(name, a, b) ((void)sizeof(a), (void)sizeof(b))
#define QVFS_PROBE3(name, a, b, c) ((void)sizeof(a), (void)sizeof(b), (void)sizeof(c))

#endif

namespace qv::shared::fs::detail::probe {

// wait_begin when made, wait_end at end(), with the nanoseconds between on
// the clock that bpftrace's nsecs reads. The clock is read only while a
// tracer is attached to either probe.
class WaitSpan {
 public:
  WaitSpan(const void* who, std::int64_t timeout_ns) noexcept : who_(who) {
    if (QVFS_PROBE_ENABLED(wait_begin) || QVFS_PROBE_ENABLED(wait_end)) start_ = now_ns();
    QVFS_PROBE2(wait_begin, who, timeout_ns);
    (void)timeout_ns;
  }
  WaitSpan(const WaitSpan&) = delete;
  WaitSpan& operator=(const WaitSpan&) = delete;

  template <typename Status>
  Status end(Status status) const noexcept {
    QVFS_PROBE3(wait_end, who_, status, start_ != 0 ? now_ns() - start_ : 0);
    return status;
  }

 private:
  static std::int64_t now_ns() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  }

  const void* const who_;
  std::int64_t start_ = 0;
};

}  // namespace qv::shared::fs::detail::probe

#endif  // QVFS_GLOBALS_SRC_PROBES_H
