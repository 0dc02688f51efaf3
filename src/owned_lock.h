// A lock whose one word names the thread that holds it, taken by a single
// compare-and-swap: a fork handler run by a signal handler can tell whether
// the code it interrupted on the same thread holds the lock (and must not
// wait for it), which a mutex does not say. For short sections: a waiter
// spins a little, then yields.
#ifndef QVFS_GLOBALS_SRC_OWNED_LOCK_H
#define QVFS_GLOBALS_SRC_OWNED_LOCK_H

#include <sched.h>

#include <atomic>

namespace qv::shared::fs::detail {

class OwnedLock {
 public:
  constexpr OwnedLock() noexcept = default;
  OwnedLock(const OwnedLock&) = delete;
  OwnedLock& operator=(const OwnedLock&) = delete;

  void lock() noexcept {
    const void* const me = self();
    for (unsigned tries = 0;; ++tries) {
      const void* expected = nullptr;
      if (holder_.load(std::memory_order_relaxed) == nullptr &&
          holder_.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        return;
      if (tries >= 64) sched_yield();
    }
  }
  void unlock() noexcept { holder_.store(nullptr, std::memory_order_release); }
  // Whether the calling thread holds it (read by that thread only, so the
  // answer is exact: only this thread stores its own token).
  bool held_by_this_thread() const noexcept {
    return holder_.load(std::memory_order_relaxed) == self();
  }

 private:
  // A token per thread: the address of a thread-local.
  static const void* self() noexcept {
    static constinit thread_local __attribute__((tls_model("initial-exec"))) char token = 0;
    return &token;
  }

  std::atomic<const void*> holder_{nullptr};
};

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_OWNED_LOCK_H
