// The one export macro of libqvfs_globals.
//
// The library is built with hidden visibility by default; every public name
// carries QVFS_GLOBALS_API and nothing else is visible. On ELF the same
// attribute is right both while the library builds and in its consumers.
#ifndef QVFS_GLOBALS_EXPORT_H
#define QVFS_GLOBALS_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#  define QVFS_GLOBALS_API __attribute__((visibility("default")))
#else
#  define QVFS_GLOBALS_API
#endif

#endif  // QVFS_GLOBALS_EXPORT_H
