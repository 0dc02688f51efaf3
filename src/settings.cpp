// The settings store: seven values, constant-initialised so that they hold
// their first values from the moment the library is mapped, and accessed
// with relaxed ordering, which promises exactly what the header does
// (indivisible values, no ordering) and compiles to a plain load or store.
#include "qvfs_globals/settings.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace qv::shared::fs {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// A setting is only loaded and stored, never read-modify-written. A value of
// at most 32 bits lives in a std::atomic of its own type where the compiler
// calls that always lock-free, and in a 32-bit word otherwise (bytes on
// riscv64, every size on armel, where only read-modify-writes would need
// help): a relaxed load or store of an aligned word is one plain instruction
// everywhere. The 64-bit value is a std::atomic where that is always
// lock-free; on armel, which has no 64-bit single-copy-atomic access, it is
// reached through the __sync builtins instead, which libgcc implements with
// the kernel's __kuser_cmpxchg64 helper and nothing else. (std::atomic would
// call libatomic there, which falls back to a lock on a kernel without that
// helper.) cmake/settings_check.cmake links this file without libatomic, so
// a target where a setting would reach it fails to configure.
template <typename T>
class Setting {
  static constexpr bool kNarrow = sizeof(T) <= sizeof(std::uint32_t);
  using Word = std::conditional_t<kNarrow && !std::atomic<T>::is_always_lock_free, std::uint32_t, T>;
  static constexpr bool kKernelHelper = !kNarrow && !std::atomic<T>::is_always_lock_free;
  using Storage = std::conditional_t<kKernelHelper, Word, std::atomic<Word>>;
  static_assert(sizeof(T) <= sizeof(Word) && sizeof(Storage) == sizeof(Word));

 public:
  constexpr explicit Setting(T value) noexcept : word_(static_cast<Word>(value)) {}

  T load() const noexcept {
    if constexpr (kKernelHelper) {
      // A compare-and-swap that replaces the value by itself, when it is 0.
      return static_cast<T>(__sync_val_compare_and_swap(&word_, Word{0}, Word{0}));
    } else {
      return static_cast<T>(word_.load(kRelaxed));
    }
  }

  void store(T value) noexcept {
    if constexpr (kKernelHelper) {
      Word seen = 0;
      for (;;) {
        const Word before = __sync_val_compare_and_swap(&word_, seen, static_cast<Word>(value));
        if (before == seen) return;
        seen = before;
      }
    } else {
      word_.store(static_cast<Word>(value), kRelaxed);
    }
  }

 private:
  // Natural alignment: what makes the access single-copy atomic.
  alignas(sizeof(Word)) mutable Storage word_;
};

constinit Setting<std::int64_t> max_freespace_chunksize{std::int64_t{100} << 20};
constinit Setting<EMAIL_STYLE> default_email_style{EMAIL_STYLE{1}};
constinit Setting<bool> always_use_default_email_style{false};
constinit Setting<bool> inline_embedded_graphics{true};

}  // namespace

std::int64_t get_max_freespace_chunksize() { return max_freespace_chunksize.load(); }
void set_max_freespace_chunksize(std::int64_t value) { max_freespace_chunksize.store(value); }

EMAIL_STYLE get_default_email_style() { return default_email_style.load(); }
void set_default_email_style(EMAIL_STYLE value) { default_email_style.store(value); }

bool get_always_use_default_email_style() { return always_use_default_email_style.load(); }
void set_always_use_default_email_style(bool value) { always_use_default_email_style.store(value); }

bool get_inline_embedded_graphics() { return inline_embedded_graphics.load(); }
void set_inline_embedded_graphics(bool value) { inline_embedded_graphics.store(value); }

}  // namespace qv::shared::fs

namespace qv::shared::fs::ntfs {
namespace {

constinit Setting<bool> avoid_expensive_scans{false};
constinit Setting<bool> enable_i30_attrs{false};
constinit Setting<bool> enable_i30_expansion{false};

}  // namespace

bool get_avoid_expensive_scans() { return avoid_expensive_scans.load(); }
void set_avoid_expensive_scans(bool value) { avoid_expensive_scans.store(value); }

bool get_enable_i30_attrs() { return enable_i30_attrs.load(); }
void set_enable_i30_attrs(bool value) { enable_i30_attrs.store(value); }

bool get_enable_i30_expansion() { return enable_i30_expansion.load(); }
void set_enable_i30_expansion(bool value) { enable_i30_expansion.store(value); }

}  // namespace qv::shared::fs::ntfs
