// Opening what lies under a directory held open, by names relative to its
// descriptor, so that nothing outside it is reached whatever the tree turns
// into meanwhile: no symbolic link is followed on the way, and no ".." is
// ever taken (the names come from the directory listings).
#ifndef QVFS_EXAMPLES_TREE_CHECKSUM_BENEATH_H
#define QVFS_EXAMPLES_TREE_CHECKSUM_BENEATH_H

#include <sys/stat.h>

#include <string>

namespace qvfs_example {

// A descriptor closed on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// "a directory", "a symbolic link", "a FIFO", ...
const char* kind_of(mode_t mode);

// The strerror() text of `error`.
std::string error_text(int error);

// Opens the directory `relative` ("" for `root` itself, else names joined
// by '/', none of them "." or "..") under the directory open as `root`,
// following no symbolic link on the way: with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS) where the kernel has it, else one name at a time
// with openat(O_NOFOLLOW | O_DIRECTORY). Returns a new descriptor, or -1
// with `failed` set to the path (relative to `root`) of the name that could
// not be opened and `reason` to why ("not a directory now (a symbolic
// link)", "No such file or directory", ...).
int open_directory_beneath(int root, const std::string& relative, std::string& failed, std::string& reason);

// Opens the entry `name` of the directory open as `dir` for reading only if
// it is a regular file, without following a symbolic link, blocking on a
// FIFO or making a terminal ours: it is first opened as a bare path
// (O_PATH), which runs no driver's open, and only once fstat has shown a
// regular file is that same file opened for reading, through /proc/self/fd
// (without /proc, directly with O_NONBLOCK, and checked afterwards).
// Returns the descriptor, or -1 with the reason.
int open_regular_at(int dir, const std::string& name, std::string& reason);

}  // namespace qvfs_example

#endif  // QVFS_EXAMPLES_TREE_CHECKSUM_BENEATH_H
