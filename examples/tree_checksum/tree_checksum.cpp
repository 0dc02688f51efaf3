#include "tree_checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "qvfs_globals/progress_callback.h"

namespace qvfs_example {
namespace {

namespace stdfs = std::filesystem;
using qv::shared::fs::FSProgressCallback;

constexpr std::size_t kChunk = 256 * 1024;

struct FileToRead {
  std::string path;
  std::int64_t size;      // as counted
  struct timespec mtime;  // as counted
};

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string error_text(int error) { return std::strerror(error); }

// Lists the regular files under `root`, sorted by path, and the entries that
// cannot be listed or examined. Returns false when told to stop.
bool count_files(const stdfs::path& root, FSProgressCallback& progress, void* context,
                 std::vector<FileToRead>& files, TreeChecksum& result) {
  std::vector<stdfs::path> pending{root};
  std::size_t seen = 0;
  while (!pending.empty()) {
    const stdfs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) {
      result.skipped.push_back({dir.string(), ec.message()});
      continue;
    }
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) {
        result.skipped.push_back({it->path().string(), error_text(errno)});
      } else if (S_ISDIR(st.st_mode)) {
        pending.push_back(it->path());
      } else if (S_ISREG(st.st_mode)) {
        files.push_back({it->path().string(), static_cast<std::int64_t>(st.st_size), st.st_mtim});
        result.bytes_total += static_cast<std::int64_t>(st.st_size);
      }
      if (++seen % 256 == 0 && !progress.notify_alive(context)) return false;
    }
    if (ec) result.skipped.push_back({dir.string(), "cannot be listed to its end: " + ec.message()});
  }
  std::sort(files.begin(), files.end(),
            [](const FileToRead& a, const FileToRead& b) { return a.path < b.path; });
  return true;
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

// A descriptor closed on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `path` for reading only if it is still a regular file, without
// following a symbolic link, blocking on a FIFO or making a terminal ours.
// The file is first opened as a bare path (O_PATH), which runs no driver's
// open; only once fstat has shown a regular file is that same file opened
// for reading, through /proc/self/fd. Without /proc it is opened directly,
// non-blocking, and checked afterwards. Returns the descriptor, or -1 with
// the reason.
int open_regular(const std::string& path, std::string& reason) {
  const auto not_regular = [&](mode_t mode) {
    reason = std::string("not a regular file now (") + kind_of(mode) + ")";
    return -1;
  };
  struct stat st {};
  const Fd bare(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (bare.get() < 0 || ::fstat(bare.get(), &st) != 0) {
    reason = error_text(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);

  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const std::string same_file = "/proc/self/fd/" + std::to_string(bare.get());
  int fd = ::open(same_file.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), kFlags | O_NOFOLLOW);  // no /proc
  if (fd < 0) {
    reason = errno == ELOOP ? "a symbolic link now, not followed" : error_text(errno);
    return -1;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    reason = error_text(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return not_regular(opened.st_mode);
  }
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    reason = "replaced while being opened";
    ::close(fd);
    return -1;
  }
  // Reads of a regular file never block; the flag only served the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

enum class ReadOutcome { kDone, kUnreadable, kStopped };

ReadOutcome read_file(const FileToRead& file, FSProgressCallback& progress, void* context,
                      std::vector<unsigned char>& buffer, TreeChecksum& result) {
  std::string reason;
  const Fd fd(open_regular(file.path, reason));
  struct stat before {}, after {};
  if (fd.get() < 0 || ::fstat(fd.get(), &before) != 0) {
    result.skipped.push_back({file.path, fd.get() < 0 ? reason : error_text(errno)});
    result.bytes_total -= file.size;
    return ReadOutcome::kUnreadable;
  }
  // No further than the file reached when counted or when opened, whichever
  // is more: what was appended after that, or a pseudo-file's endless
  // content, is not read.
  const std::int64_t bound = std::max<std::int64_t>(file.size, before.st_size);
  std::uint64_t sum = 0xcbf29ce484222325u;
  std::int64_t done_here = 0;
  ReadOutcome outcome = ReadOutcome::kDone;
  while (done_here < bound) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(bound - done_here, buffer.size()));
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = error_text(errno);
      outcome = ReadOutcome::kUnreadable;
      break;
    }
    if (n == 0) break;
    sum = fnv1a64(buffer.data(), static_cast<std::size_t>(n), sum);
    done_here += n;
    result.bytes_read += n;
    // A file that grew since it was counted must not show more than all.
    if (!progress.notify_pos(context, result.bytes_read,
                             std::max(result.bytes_total, result.bytes_read))) {
      outcome = ReadOutcome::kStopped;
      break;
    }
  }
  if (outcome == ReadOutcome::kDone) {
    result.checksum += sum;
    ++result.files_read;
    result.bytes_total += done_here - file.size;  // the size it really had
    const bool changed = ::fstat(fd.get(), &after) != 0 || before.st_size != file.size ||
                         !same_time(before.st_mtim, file.mtime) || after.st_size != before.st_size ||
                         !same_time(after.st_mtim, before.st_mtim);
    if (changed) result.changed.push_back(file.path);
  } else if (outcome == ReadOutcome::kUnreadable) {
    result.skipped.push_back({file.path, reason});
    result.bytes_read -= done_here;
    result.bytes_total -= file.size;
  }
  return outcome;
}

}  // namespace

std::uint64_t fnv1a64(const void* data, std::size_t size, std::uint64_t state) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) state = (state ^ p[i]) * 0x100000001b3u;
  return state;
}

TreeChecksum checksum_tree(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw std::runtime_error("no such directory: " + root);
    throw std::runtime_error("cannot open " + root + ": " + error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("not a directory: " + root);
  std::error_code ec;
  if (stdfs::directory_iterator probe(root, ec); ec)
    throw std::runtime_error("cannot open " + root + ": " + ec.message());

  FSProgressCallback& progress = FSProgressCallback::get_dispatcher();
  TreeChecksum result;
  void* const context = &result;  // tells this operation's notifications apart from others'
  auto stop = [&](std::string where) {
    result.stopped = true;
    result.stopped_in = std::move(where);
    progress.notify_end(context);
    return result;
  };

  if (!progress.notify_begin(context, FSProgressCallback::PROGRESS_READ, root.c_str(), "checksum"))
    return stop("the start");
  if (!progress.notify_begin_phase(context, 1, 2, "counting")) return stop("counting");
  std::vector<FileToRead> files;
  if (!count_files(root, progress, context, files, result)) return stop("counting");

  if (!progress.notify_begin_phase(context, 2, 2, "reading")) return stop("reading");
  if (!progress.notify_pos(context, 0, result.bytes_total)) return stop("reading");
  std::vector<unsigned char> buffer(kChunk);
  for (const FileToRead& file : files) {
    if (read_file(file, progress, context, buffer, result) == ReadOutcome::kStopped) return stop(file.path);
    if (!progress.notify_alive(context)) return stop(file.path);
  }
  progress.notify_end(context);
  return result;
}

}  // namespace qvfs_example
