/// @file
/// Process-wide settings of the file-system access layer.
///
/// Seven values, each with a getter and a setter. The library only stores
/// them; the modules that act on a setting read it whenever they need it.
///
/// Every getter and setter:
///  - may be called from any thread, at any time while the library is loaded,
///    including from static initialisers of other modules (the values are
///    constant-initialised static data, in place before any code runs);
///  - takes no lock, cannot fail and never throws;
///  - reads or writes the value as one indivisible unit (a 64-bit value is
///    never seen torn), with no ordering promised towards other memory: a
///    change made on one thread is certain to be seen on another once the two
///    threads synchronise by other means (a mutex, a thread start, an atomic
///    with release and acquire).
///
/// A setter stores its argument unchanged: no validation, clamping or
/// notification. A getter returns the last value stored, or the first value
/// documented with it.
///
/// What "no lock" rests on: every value is kept naturally aligned, and an
/// aligned load or store of 32 bits or less is one single-copy-atomic
/// instruction on every architecture Linux runs on, bytes included. The
/// 64-bit chunk size is too wherever std::atomic<std::int64_t> is always
/// lock-free; on armel (ARMv5, no 64-bit single-copy-atomic access) it is
/// loaded and stored with a compare-and-swap of the kernel's
/// __kuser_cmpxchg64 helper, as libgcc provides it, never through
/// libatomic, whose fallback on a kernel without that helper is a lock. A
/// kernel that lacks the helper (before Linux 3.1) refuses to start a
/// program that loads the library. The build fails on a target where a
/// setting's access would need libatomic.
#ifndef QVFS_GLOBALS_SETTINGS_H
#define QVFS_GLOBALS_SETTINGS_H

#include "qvfs_globals/export.h"

#include <cstdint>

namespace qv::shared::fs {

/// How the layer presents an e-mail message. The store keeps any 32-bit
/// value, named here or not.
enum EMAIL_STYLE : std::int32_t {
  EMAIL_STYLE_SOURCE = 0,     ///< The message as stored, headers and encoding untouched.
  EMAIL_STYLE_FORMATTED = 1,  ///< Decoded and laid out for reading (the first value).
  EMAIL_STYLE_PLAIN_TEXT = 2, ///< Decoded, text parts only.
};

/// The largest chunk of free space that the layer's modules handle in one
/// piece. The store has no unit of its own: the unit is the consumers'.
/// First value: 104857600 (100 * 2^20). Zero and negative values are stored too.
QVFS_GLOBALS_API std::int64_t get_max_freespace_chunksize();
/// Stores the largest free-space chunk; see get_max_freespace_chunksize().
QVFS_GLOBALS_API void set_max_freespace_chunksize(std::int64_t value);

/// The style in which e-mail messages are presented when nothing else asks
/// for one. First value: EMAIL_STYLE_FORMATTED (1).
QVFS_GLOBALS_API EMAIL_STYLE get_default_email_style();
/// Stores the default e-mail style; see get_default_email_style().
QVFS_GLOBALS_API void set_default_email_style(EMAIL_STYLE value);

/// Whether the layer presents every e-mail message in the default style,
/// rather than in one chosen otherwise. First value: false. Stored apart
/// from get_default_email_style(): setting one never changes the other, and
/// what the two mean together is the consumers' business.
QVFS_GLOBALS_API bool get_always_use_default_email_style();
/// Stores whether the default e-mail style always wins; see
/// get_always_use_default_email_style().
QVFS_GLOBALS_API void set_always_use_default_email_style(bool value);

/// Whether graphics embedded in an e-mail message are presented inline, in
/// the message's body. First value: true.
QVFS_GLOBALS_API bool get_inline_embedded_graphics();
/// Stores whether embedded graphics are shown inline; see
/// get_inline_embedded_graphics().
QVFS_GLOBALS_API void set_inline_embedded_graphics(bool value);

}  // namespace qv::shared::fs

/// The switches of the NTFS reader. First value of each: false.
namespace qv::shared::fs::ntfs {

/// Whether the NTFS reader avoids its expensive scans (which ones is the
/// reader's decision). First value: false.
QVFS_GLOBALS_API bool get_avoid_expensive_scans();
/// Stores whether expensive scans are avoided; see get_avoid_expensive_scans().
QVFS_GLOBALS_API void set_avoid_expensive_scans(bool value);

/// Whether the NTFS reader uses the attributes held in directories' $I30
/// indexes. First value: false.
QVFS_GLOBALS_API bool get_enable_i30_attrs();
/// Stores whether $I30 attributes are used; see get_enable_i30_attrs().
QVFS_GLOBALS_API void set_enable_i30_attrs(bool value);

/// Whether the NTFS reader expands directories' $I30 indexes. First value:
/// false.
QVFS_GLOBALS_API bool get_enable_i30_expansion();
/// Stores whether $I30 expansion is on; see get_enable_i30_expansion().
QVFS_GLOBALS_API void set_enable_i30_expansion(bool value);

}  // namespace qv::shared::fs::ntfs

#endif  // QVFS_GLOBALS_SETTINGS_H
