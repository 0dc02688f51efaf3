// Storage for an object that must outlive static destruction: constructed in
// place, never destroyed. For the library's process-wide objects, which
// other threads and other libraries' static destructors may still use while
// this library's static destruction runs.
#ifndef QVFS_GLOBALS_SRC_NO_DESTRUCTOR_H
#define QVFS_GLOBALS_SRC_NO_DESTRUCTOR_H

#include <new>
#include <utility>

namespace qv::shared::fs::detail {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // leaves the object alone

  T& operator*() noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_NO_DESTRUCTOR_H
