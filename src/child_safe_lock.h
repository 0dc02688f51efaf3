// A lock and a change signal that a fork child can go on using although a
// thread of the parent held the lock, or waited for the signal, at the fork.
//
// A std::mutex held by a thread that fork() left behind stays held in the
// child for ever, and a std::condition_variable keeps in its own words the
// waiters it has (glibc's, in groups that a broadcast waits to close), so
// one that such a thread waited on is not a state a child can count on. A
// handle's state needs both, and the child's fork handler may destroy a
// forwarder, which signals its state. So:
//
// - The lock's word names the process generation that holds it: the
//   library's child handler counts a new generation (fork_generation_begins)
//   before it releases anything, and a lock held by an earlier generation
//   was held by a thread that no longer exists; the child takes it over.
//   With it the child takes what that thread may have stopped part-way
//   through: the lock's users keep such a stop harmless (a handle's state
//   stores its new status before it moves its references out, and touches
//   them only while its status says connected).
// - The signal is a counter the waiter reads under the lock and waits on
//   with the kernel's futex, which keeps no state across a fork: a gone
//   waiter leaves at most its "waiters" bit set, and one wake too many.
//
// A child made without the fork handlers (_Fork, a raw fork or clone) counts
// no generation: there a lock a gone thread held stays held, as a mutex's
// would. Such a child may call only async-signal-safe functions, and a
// handle's operations are none.
#ifndef QVFS_GLOBALS_SRC_CHILD_SAFE_LOCK_H
#define QVFS_GLOBALS_SRC_CHILD_SAFE_LOCK_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qv::shared::fs::detail {

// Counted by the library's fork child handler, first thing.
inline std::atomic<std::uint32_t> g_fork_generation{0};
inline void fork_generation_begins() noexcept {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

namespace futex {

inline void wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                 const std::chrono::steady_clock::time_point* deadline) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  auto* const address = reinterpret_cast<std::uint32_t*>(&word);
  if (deadline == nullptr) {
    (void)syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
    return;
  }
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return;
  // The kernel's own timespec for this call (two longs: 32-bit ones on a
  // 32-bit kernel ABI, whatever time_t the C library uses), relative and
  // on the monotonic clock, as steady_clock is. At most a day at a time:
  // the caller checks its deadline again after every wake.
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  constexpr std::int64_t kDay = std::int64_t{86400} * 1000000000;
  const std::int64_t bounded = ns < kDay ? ns : kDay;
  struct {
    long tv_sec;
    long tv_nsec;
  } relative{static_cast<long>(bounded / 1000000000), static_cast<long>(bounded % 1000000000)};
  (void)syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
}

inline void wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count,
                nullptr, nullptr, 0);
}

}  // namespace futex

// A mutex for short sections, taken over in a fork child from a thread of
// the parent that held it at the fork. Not recursive.
class ChildSafeLock {
 public:
  constexpr ChildSafeLock() noexcept = default;
  ChildSafeLock(const ChildSafeLock&) = delete;
  ChildSafeLock& operator=(const ChildSafeLock&) = delete;

  void lock() noexcept {
    const std::uint32_t mine = held_word();
    std::uint32_t waiters = 0;  // once this thread has waited, others may be waiting too
    for (unsigned tries = 0;; ++tries) {
      std::uint32_t seen = word_.load(std::memory_order_relaxed);
      if (seen == 0 || (seen & ~kWaiters) != mine) {
        // Free, or held by a thread of a process this one was forked from.
        if (word_.compare_exchange_weak(seen, mine | waiters, std::memory_order_acquire,
                                        std::memory_order_relaxed))
          return;
        continue;
      }
      if (tries < 64) continue;
      if ((seen & kWaiters) == 0 &&
          !word_.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_relaxed))
        continue;
      futex::wait(word_, seen | kWaiters, nullptr);
      waiters = kWaiters;
    }
  }

  void unlock() noexcept {
    if ((word_.exchange(0, std::memory_order_release) & kWaiters) != 0) futex::wake(word_, 1);
  }

 private:
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kWaiters = 2;
  // The held word of this process's generation: never 0.
  static std::uint32_t held_word() noexcept {
    return (g_fork_generation.load(std::memory_order_relaxed) << 2) | kHeld;
  }

  std::atomic<std::uint32_t> word_{0};
};

// What a waiter waits on for a change made under a ChildSafeLock. The
// waiter reads token() under the lock, sees no change yet, lets the lock go
// and waits on the token; the changer changes under the lock and calls
// changed() after letting it go.
class ChildSafeSignal {
 public:
  std::uint32_t token() const noexcept { return count_.load(std::memory_order_relaxed) & ~kWaiters; }

  // Returns on a change since `token`, at `deadline`, or spuriously: the
  // caller checks its condition under the lock again.
  void wait(std::uint32_t token, const std::chrono::steady_clock::time_point* deadline) noexcept {
    std::uint32_t seen = token;
    if (!count_.compare_exchange_strong(seen, token | kWaiters, std::memory_order_relaxed) &&
        seen != (token | kWaiters))
      return;  // changed meanwhile
    futex::wait(count_, token | kWaiters, deadline);
  }

  void changed() noexcept {
    const std::uint32_t before = count_.fetch_add(kStep, std::memory_order_relaxed);
    if ((before & kWaiters) == 0) return;
    count_.fetch_and(~kWaiters, std::memory_order_relaxed);
    futex::wake(count_, INT32_MAX);
  }

 private:
  static constexpr std::uint32_t kWaiters = 1;
  static constexpr std::uint32_t kStep = 2;
  std::atomic<std::uint32_t> count_{0};
};

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_CHILD_SAFE_LOCK_H
