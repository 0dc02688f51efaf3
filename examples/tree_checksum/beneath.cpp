#include "beneath.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define QVFS_EXAMPLE_HAVE_OPENAT2 1
#endif

namespace qvfs_example {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whole paths in one call, the kernel refusing any symbolic link and any
// way out of `root`. Returns -1 when it fails for whatever reason: the
// caller then goes one name at a time, which finds out which name failed.
int openat2_beneath(int root, const std::string& relative) {
#ifdef QVFS_EXAMPLE_HAVE_OPENAT2
  // Set once the kernel (or a seccomp filter) is found to refuse the call.
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) return -1;
  open_how how{};
  how.flags = kDirectoryFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
      unavailable.store(true, std::memory_order_relaxed);
      return -1;
    }
    // EAGAIN: a rename elsewhere raced with the lookup; worth another try.
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
#else
  (void)root, (void)relative;
#endif
  return -1;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

const char* kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

std::string error_text(int error) { return std::strerror(error); }

int open_directory_beneath(int root, const std::string& relative, std::string& failed, std::string& reason) {
  if (relative.empty()) {
    // A descriptor of its own: a listing's position is shared by duplicates.
    const int fd = ::openat(root, ".", kDirectoryFlags);
    if (fd < 0) failed.clear(), reason = error_text(errno);
    return fd;
  }
  if (const int fd = openat2_beneath(root, relative); fd >= 0) return fd;

  // One name at a time, each opened relative to the directory before it.
  Fd held;
  int dir = root;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string name = relative.substr(start, slash == std::string::npos ? slash : slash - start);
    Fd next(::openat(dir, name.c_str(), kDirectoryFlags));
    if (next.get() < 0) {
      const int error = errno;
      failed = relative.substr(0, slash);
      struct stat st {};
      // O_NOFOLLOW | O_DIRECTORY fails alike for a link and for a file.
      if ((error == ENOTDIR || error == ELOOP) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISDIR(st.st_mode))
        reason = std::string("not a directory now (") + kind_of(st.st_mode) + ")";
      else
        reason = error_text(error);
      return -1;
    }
    held = std::move(next);
    dir = held.get();
    if (slash == std::string::npos) return held.release();
    start = slash + 1;
  }
}

int open_regular_at(int dir, const std::string& name, std::string& reason) {
  const auto not_regular = [&](mode_t mode) {
    reason = std::string("not a regular file now (") + kind_of(mode) + ")";
    return -1;
  };
  struct stat st {};
  const Fd bare(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (bare.get() < 0 || ::fstat(bare.get(), &st) != 0) {
    reason = error_text(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);

  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const std::string same_file = "/proc/self/fd/" + std::to_string(bare.get());
  Fd fd(::open(same_file.c_str(), kFlags));
  if (fd.get() < 0 && errno == ENOENT) fd = Fd(::openat(dir, name.c_str(), kFlags | O_NOFOLLOW));  // no /proc
  if (fd.get() < 0) {
    reason = errno == ELOOP ? "a symbolic link now, not followed" : error_text(errno);
    return -1;
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    reason = error_text(errno);
    return -1;
  }
  if (!S_ISREG(opened.st_mode)) return not_regular(opened.st_mode);
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    reason = "replaced while being opened";
    return -1;
  }
  // Reads of a regular file never block; the flag only served the open.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();
}

}  // namespace qvfs_example
