// A reporter module of the file-system layer: checksums every regular file
// under a directory and reports its progress to whoever listens, reaching
// them only through qvfs_globals' dispatcher.
#ifndef QVFS_EXAMPLES_TREE_CHECKSUM_H
#define QVFS_EXAMPLES_TREE_CHECKSUM_H

#include <cstdint>
#include <string>
#include <vector>

#define QVFS_TREE_CHECKSUM_API __attribute__((visibility("default")))

namespace qvfs_example {

struct SkippedEntry {
  std::string path;
  std::string reason;  // "Permission denied", "not a regular file now (a FIFO)", ...
};

struct TreeChecksum {
  std::uint64_t files_read = 0;     // regular files read to their end (changed ones included)
  std::int64_t bytes_read = 0;
  std::int64_t bytes_total = 0;     // what the counting phase found, less what was skipped
  std::uint64_t checksum = 0;       // the sum of the files' FNV-1a 64-bit checksums
  std::vector<SkippedEntry> skipped;  // files and directories that could not be opened or read,
                                      // each named once
  std::vector<std::string> changed;   // files read whose size or modification time changed
                                      // between counting and the end of their reading
  bool stopped = false;             // a handler answered false
  std::string stopped_in;           // the file (or phase) at which it stopped
};

// The FNV-1a 64-bit checksum of one file's bytes, continued from `state`.
QVFS_TREE_CHECKSUM_API std::uint64_t fnv1a64(const void* data, std::size_t size,
                                             std::uint64_t state = 0xcbf29ce484222325u);

// Walks `root` (symbolic links are not followed), counting first, then
// reading every regular file in chunks. Both passes reach every directory
// and file from the root's own descriptor, a name at a time or with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), never through a symbolic
// link and never by a path resolved anew: nothing outside the root is
// opened or named, whatever is swapped in at any moment. A directory that is
// no longer one when it is opened (a symbolic link, a file, gone) is
// skipped with its reason, once for all the files counted under it. Sends notify_begin (PROGRESS_READ),
// one phase for counting and one for reading, notify_pos with bytes done and
// bytes in all, notify_alive between files, and notify_end. Stops at once
// when a notification answers false.
//
// Whatever the tree turns into meanwhile, reading ends: an entry that is no
// longer a regular file when it is opened is skipped without being read
// (a device's or FIFO's open is never called where /proc is mounted), and a
// file is read no further than the larger of its counted size and its size
// when opened, so that a file that keeps growing or a pseudo-file that
// reports a size it does not have cannot keep the reporter reading.
//
// Throws std::runtime_error ("no such directory: ROOT", "not a directory:
// ROOT", "cannot open ROOT: ...") when `root` is not a directory that can
// be opened.
QVFS_TREE_CHECKSUM_API TreeChecksum checksum_tree(const std::string& root);

}  // namespace qvfs_example

#endif  // QVFS_EXAMPLES_TREE_CHECKSUM_H
