// Which sanitizer this translation unit is built for, with either compiler:
// GCC defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang (14)
// answers only __has_feature. Both macros are 0 or 1.
#ifndef QVFS_GLOBALS_SRC_SANITIZERS_H
#define QVFS_GLOBALS_SRC_SANITIZERS_H

#if defined(__has_feature)
#define QVFS_HAS_FEATURE(x) __has_feature(x)
#else
#define QVFS_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || QVFS_HAS_FEATURE(address_sanitizer)
#define QVFS_ADDRESS_SANITIZER 1
#else
#define QVFS_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__) || QVFS_HAS_FEATURE(thread_sanitizer)
#define QVFS_THREAD_SANITIZER 1
#else
#define QVFS_THREAD_SANITIZER 0
#endif

#endif  // QVFS_GLOBALS_SRC_SANITIZERS_H
