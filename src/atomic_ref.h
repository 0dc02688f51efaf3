// atomic_ref for a word the library otherwise reads and writes plainly.
// std::atomic_ref where the standard library has it; libc++ 14 has not, and
// there the same operations are the compiler's __atomic builtins, which
// std::atomic_ref is made of in the libraries that have it.
#ifndef QVFS_GLOBALS_ATOMIC_REF_H
#define QVFS_GLOBALS_ATOMIC_REF_H

#include <atomic>
#include <type_traits>

namespace qv::shared::fs::detail {

#if defined(__cpp_lib_atomic_ref)
template <typename T>
using atomic_ref = std::atomic_ref<T>;
#else
template <typename T>
class atomic_ref {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr bool is_always_lock_free = __atomic_always_lock_free(sizeof(T), 0);

  explicit atomic_ref(T& object) noexcept : object_(&object) {}

  T load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
    return __atomic_load_n(object_, builtin_order(order));
  }
  void store(T value, std::memory_order order = std::memory_order_seq_cst) const noexcept {
    __atomic_store_n(object_, value, builtin_order(order));
  }

 private:
  static constexpr int builtin_order(std::memory_order order) noexcept {
    switch (order) {
      case std::memory_order_relaxed: return __ATOMIC_RELAXED;
      case std::memory_order_consume: return __ATOMIC_CONSUME;
      case std::memory_order_acquire: return __ATOMIC_ACQUIRE;
      case std::memory_order_release: return __ATOMIC_RELEASE;
      case std::memory_order_acq_rel: return __ATOMIC_ACQ_REL;
      default: return __ATOMIC_SEQ_CST;
    }
  }

  T* object_;
};
#endif

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_ATOMIC_REF_H
