#include "tree_checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "qvfs_globals/progress_callback.h"

namespace qvfs_example {
namespace {

namespace stdfs = std::filesystem;
using qv::shared::fs::FSProgressCallback;

constexpr std::size_t kChunk = 256 * 1024;

struct FileToRead {
  std::string path;
  std::int64_t size;
};

// Lists the regular files under `root`, sorted by path, counting the
// directories that cannot be opened. Returns false when told to stop.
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
      ++result.skipped;
      continue;
    }
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const stdfs::file_status status = it->symlink_status(ec);
      if (ec) {
        ++result.skipped;
      } else if (stdfs::is_directory(status)) {
        pending.push_back(it->path());
      } else if (stdfs::is_regular_file(status)) {
        const auto size = it->file_size(ec);
        if (ec) {
          ++result.skipped;
        } else {
          files.push_back({it->path().string(), static_cast<std::int64_t>(size)});
          result.bytes_total += static_cast<std::int64_t>(size);
        }
      }
      if (++seen % 256 == 0 && !progress.notify_alive(context)) return false;
    }
    if (ec) ++result.skipped;
  }
  std::sort(files.begin(), files.end(),
            [](const FileToRead& a, const FileToRead& b) { return a.path < b.path; });
  return true;
}

enum class ReadOutcome { kDone, kUnreadable, kStopped };

ReadOutcome read_file(const FileToRead& file, FSProgressCallback& progress, void* context,
                      std::vector<unsigned char>& buffer, TreeChecksum& result) {
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ReadOutcome::kUnreadable;
  std::uint64_t sum = 0xcbf29ce484222325u;
  std::int64_t done_here = 0;
  ReadOutcome outcome = ReadOutcome::kDone;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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
  ::close(fd);
  if (outcome == ReadOutcome::kDone) {
    result.checksum += sum;
    ++result.files_read;
    result.bytes_total += done_here - file.size;  // the size it really had
  } else if (outcome == ReadOutcome::kUnreadable) {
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
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) throw std::runtime_error("not a directory: " + root);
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
    const ReadOutcome outcome = read_file(file, progress, context, buffer, result);
    if (outcome == ReadOutcome::kStopped) return stop(file.path);
    if (outcome == ReadOutcome::kUnreadable) ++result.skipped;
    if (!progress.notify_alive(context)) return stop(file.path);
  }
  progress.notify_end(context);
  return result;
}

}  // namespace qvfs_example
