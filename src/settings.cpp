// The settings store: seven lock-free atomics, constant-initialised so that
// they hold their first values from the moment the library is mapped, and
// accessed with relaxed ordering, which promises exactly what the header
// does (indivisible values, no ordering) and compiles to a plain load or
// store on the platforms we build for.
#include "qvfs_globals/settings.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace qv::shared::fs {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// A setting is only loaded and stored. Where the target has no lock-free
// atomics of T's size for every operation (bytes on riscv64, whose atomic
// instructions start at 32 bits), T is held in a 32-bit word, which every
// architecture Linux runs on handles without a lock: the assertion below
// then holds on all of them, and fails on none where the promise is kept.
template <typename T>
class Setting {
  using Word = std::conditional_t<std::atomic<T>::is_always_lock_free, T, std::uint32_t>;
  static_assert(std::atomic<Word>::is_always_lock_free, "a setting must never take a lock");
  static_assert(sizeof(T) <= sizeof(Word));

 public:
  constexpr explicit Setting(T value) noexcept : word_(static_cast<Word>(value)) {}
  T load() const noexcept { return static_cast<T>(word_.load(kRelaxed)); }
  void store(T value) noexcept { word_.store(static_cast<Word>(value), kRelaxed); }

 private:
  std::atomic<Word> word_;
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
