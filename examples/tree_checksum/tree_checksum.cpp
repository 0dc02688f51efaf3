#include "tree_checksum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <stdexcept>

#include "beneath.h"
#include "qvfs_globals/progress_callback.h"

namespace qvfs_example {
namespace {

using qv::shared::fs::FSProgressCallback;

constexpr std::size_t kChunk = 256 * 1024;

struct FileToRead {
  std::string path;       // relative to the root
  std::int64_t size;      // as counted
  struct timespec mtime;  // as counted
};

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// One walk of the tree under the directory open as `root`: every name is
// kept and opened relative to that descriptor, and shown under `root_name`.
class Walk {
 public:
  Walk(int root, const std::string& root_name, TreeChecksum& result)
      : root_(root), root_name_(root_name), result_(result) {}

  // The path as the user sees it: the root as given, then the names walked.
  std::string shown(const std::string& relative) const {
    if (relative.empty()) return root_name_;
    return root_name_.empty() || root_name_.back() == '/' ? root_name_ + relative : root_name_ + "/" + relative;
  }

  // Lists once each entry that could not be walked or read: a directory that
  // fails is named once, however many counted files lay under it.
  void skip(const std::string& relative, std::string reason) {
    if (skipped_.insert(relative).second) result_.skipped.push_back({shown(relative), std::move(reason)});
  }

  // Opens the directory `relative`, or says why not.
  Fd open_directory(const std::string& relative) {
    std::string failed, reason;
    Fd dir(open_directory_beneath(root_, relative, failed, reason));
    if (dir.get() < 0) skip(failed, std::move(reason));
    return dir;
  }

  // The directory that holds `file`, open: the last one asked for when it
  // is the same, since files come sorted by path.
  int directory_of(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "" : file.substr(0, slash);
    if (!current_open_ || dir != current_) {
      current_fd_ = open_directory(dir);
      current_ = std::move(dir);
      current_open_ = true;
    }
    return current_fd_.get();
  }

  bool count_files(FSProgressCallback& progress, void* context, std::vector<FileToRead>& files);

 private:
  const int root_;
  const std::string& root_name_;
  TreeChecksum& result_;
  std::set<std::string> skipped_;
  std::string current_;
  Fd current_fd_;
  bool current_open_ = false;
};

// Lists the regular files under the root, sorted by path, and the entries
// that cannot be listed or examined. Returns false when told to stop.
bool Walk::count_files(FSProgressCallback& progress, void* context, std::vector<FileToRead>& files) {
  std::vector<std::string> pending{""};
  std::size_t seen = 0;
  while (!pending.empty()) {
    const std::string dir_path = std::move(pending.back());
    pending.pop_back();
    Fd fd = open_directory(dir_path);
    if (fd.get() < 0) continue;
    DIR* const dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
      skip(dir_path, error_text(errno));
      continue;
    }
    fd.release();  // the stream owns it now
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) skip(dir_path, "cannot be listed to its end: " + error_text(errno));
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = join(dir_path, name);
      struct stat st {};
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        skip(path, error_text(errno));
      } else if (S_ISDIR(st.st_mode)) {
        pending.push_back(path);
      } else if (S_ISREG(st.st_mode)) {
        files.push_back({path, static_cast<std::int64_t>(st.st_size), st.st_mtim});
        result_.bytes_total += static_cast<std::int64_t>(st.st_size);
      }
      if (++seen % 256 == 0 && !progress.notify_alive(context)) return false;
    }
  }
  std::sort(files.begin(), files.end(),
            [](const FileToRead& a, const FileToRead& b) { return a.path < b.path; });
  return true;
}

enum class ReadOutcome { kDone, kUnreadable, kStopped };

ReadOutcome read_file(Walk& walk, const FileToRead& file, FSProgressCallback& progress, void* context,
                      std::vector<unsigned char>& buffer, TreeChecksum& result) {
  const int dir = walk.directory_of(file.path);
  if (dir < 0) {  // named in the skipped list, once for all the files under it
    result.bytes_total -= file.size;
    return ReadOutcome::kUnreadable;
  }
  std::string reason;
  const std::size_t slash = file.path.rfind('/');
  const Fd fd(open_regular_at(dir, slash == std::string::npos ? file.path : file.path.substr(slash + 1), reason));
  struct stat before {}, after {};
  if (fd.get() < 0 || ::fstat(fd.get(), &before) != 0) {
    walk.skip(file.path, fd.get() < 0 ? reason : error_text(errno));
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
    if (changed) result.changed.push_back(walk.shown(file.path));
  } else if (outcome == ReadOutcome::kUnreadable) {
    walk.skip(file.path, reason);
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
  // The root is the one name resolved as a path (its symbolic links
  // followed, as the user gave it); all else is reached from this descriptor.
  const Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) throw std::runtime_error("cannot open " + root + ": " + error_text(errno));

  FSProgressCallback& progress = FSProgressCallback::get_dispatcher();
  TreeChecksum result;
  Walk walk(root_fd.get(), root, result);
  void* const context = &result;  // tells this operation's notifications apart from others'
  auto stop = [&](std::string where) {
    result.stopped = true;
    result.stopped_in = std::move(where);
    progress.notify_end(context);
    return result;
  };

  if (!progress.notify_begin(context, FSProgressCallback::PROGRESS_READ, root.c_str(), "checksum"))
    return stop("the start");
  try {
    if (!progress.notify_begin_phase(context, 1, 2, "counting")) return stop("counting");
    std::vector<FileToRead> files;
    if (!walk.count_files(progress, context, files)) return stop("counting");

    if (!progress.notify_begin_phase(context, 2, 2, "reading")) return stop("reading");
    if (!progress.notify_pos(context, 0, result.bytes_total)) return stop("reading");
    std::vector<unsigned char> buffer(kChunk);
    for (const FileToRead& file : files) {
      if (read_file(walk, file, progress, context, buffer, result) == ReadOutcome::kStopped)
        return stop(walk.shown(file.path));
      if (!progress.notify_alive(context)) return stop(walk.shown(file.path));
    }
  } catch (...) {
    progress.notify_end(context);  // a handler that drew something can put it away
    throw;
  }
  progress.notify_end(context);
  return result;
}

}  // namespace qvfs_example
