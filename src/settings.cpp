// The settings store: seven lock-free atomics, constant-initialised so that
// they hold their first values from the moment the library is mapped, and
// accessed with relaxed ordering, which promises exactly what the header
// does (indivisible values, no ordering) and compiles to a plain load or
// store on the platforms we build for.
#include "qvfs_globals/settings.h"

#include <atomic>

namespace qv::shared::fs {
namespace {

template <typename T>
using Setting = std::atomic<T>;

static_assert(Setting<std::int64_t>::is_always_lock_free);
static_assert(Setting<EMAIL_STYLE>::is_always_lock_free);
static_assert(Setting<bool>::is_always_lock_free);

constexpr auto kRelaxed = std::memory_order_relaxed;

constinit Setting<std::int64_t> max_freespace_chunksize{std::int64_t{100} << 20};
constinit Setting<EMAIL_STYLE> default_email_style{EMAIL_STYLE{1}};
constinit Setting<bool> always_use_default_email_style{false};
constinit Setting<bool> inline_embedded_graphics{true};

}  // namespace

std::int64_t get_max_freespace_chunksize() { return max_freespace_chunksize.load(kRelaxed); }
void set_max_freespace_chunksize(std::int64_t value) { max_freespace_chunksize.store(value, kRelaxed); }

EMAIL_STYLE get_default_email_style() { return default_email_style.load(kRelaxed); }
void set_default_email_style(EMAIL_STYLE value) { default_email_style.store(value, kRelaxed); }

bool get_always_use_default_email_style() { return always_use_default_email_style.load(kRelaxed); }
void set_always_use_default_email_style(bool value) { always_use_default_email_style.store(value, kRelaxed); }

bool get_inline_embedded_graphics() { return inline_embedded_graphics.load(kRelaxed); }
void set_inline_embedded_graphics(bool value) { inline_embedded_graphics.store(value, kRelaxed); }

}  // namespace qv::shared::fs

namespace qv::shared::fs::ntfs {
namespace {

constinit Setting<bool> avoid_expensive_scans{false};
constinit Setting<bool> enable_i30_attrs{false};
constinit Setting<bool> enable_i30_expansion{false};

}  // namespace

bool get_avoid_expensive_scans() { return avoid_expensive_scans.load(kRelaxed); }
void set_avoid_expensive_scans(bool value) { avoid_expensive_scans.store(value, kRelaxed); }

bool get_enable_i30_attrs() { return enable_i30_attrs.load(kRelaxed); }
void set_enable_i30_attrs(bool value) { enable_i30_attrs.store(value, kRelaxed); }

bool get_enable_i30_expansion() { return enable_i30_expansion.load(kRelaxed); }
void set_enable_i30_expansion(bool value) { enable_i30_expansion.store(value, kRelaxed); }

}  // namespace qv::shared::fs::ntfs
