/// @file
/// The one export macro of libqvfs_globals, and the language level its
/// headers need.
///
/// The library is built with hidden visibility by default; every public name
/// carries QVFS_GLOBALS_API and nothing else is visible. On ELF the same
/// attribute is right both while the library builds and in its consumers.
#ifndef QVFS_GLOBALS_EXPORT_H
#define QVFS_GLOBALS_EXPORT_H

// Every public header includes this one, so a consumer compiled below C++17
// stops here rather than at the first C++17 name it meets. The include of a
// file that does not exist is fatal in GCC and clang: it ends the
// compilation right after the message, before the headers' C++17 code.
#if !defined(__cplusplus) || __cplusplus < 201703L
#  error "qvfs_globals needs C++17 or later: compile with -std=c++17 (or set CMAKE_CXX_STANDARD 17)"
#  include "qvfs_globals/compile_with_cxx17_or_later"
#endif

#if defined(__GNUC__) || defined(__clang__)
/// Marks a name as part of the library's exported interface (default
/// visibility); empty where the compiler has no visibility attribute.
#  define QVFS_GLOBALS_API __attribute__((visibility("default")))
#else
/// Empty: this compiler has no visibility attribute.
#  define QVFS_GLOBALS_API
#endif

#endif  // QVFS_GLOBALS_EXPORT_H
