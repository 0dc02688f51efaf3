// Per-thread reader records: the cache lines in which readers of a
// HazardDomain announce what they walk. Each thread that reads takes one on
// its first guard and gives it back when it ends; writers scan all of them.
#ifndef QVFS_GLOBALS_SRC_READER_RECORDS_H
#define QVFS_GLOBALS_SRC_READER_RECORDS_H

#include <atomic>

namespace qv::shared::fs::detail {

struct HazardNode;

// One per thread that reads, reused after its thread ends. Aligned to a cache
// line so that a reader's announcements never share a line with another's.
struct alignas(64) ReaderRecord {
  static constexpr unsigned kSlots = 5;

  std::atomic<const HazardNode*> slots[kSlots + 1] = {};  // the last is the spare for pinning
  unsigned depth = 0;                                      // guards open; touched by the owner only
  std::atomic<bool> claimed{false};
  ReaderRecord* next = nullptr;  // set before the record is published, never changed after
};

// The calling thread's record, or null before its first guard. Initial-exec
// TLS: a single thread-pointer-relative load on the reader's path, and
// constinit so that no TLS initialisation check is emitted at each use.
extern constinit thread_local ReaderRecord* t_reader_record
    __attribute__((tls_model("initial-exec")));

// Gives the calling thread a record (claiming a free one or adding one) and
// arranges for its release when the thread ends. A thread whose release has
// already run (a notification from another thread_local's destructor) gets a
// record for one guard only; `for_one_guard` tells the caller so, and the
// caller gives it back with release_reader_record when that guard ends.
ReaderRecord* claim_reader_record(bool& for_one_guard);
void release_reader_record(ReaderRecord* record) noexcept;

// Whether any slot of any record holds `node`. Each slot is read with a
// sequentially consistent load; the caller orders the scan after its own
// publication (the writer's fence).
bool any_slot_holds(const HazardNode* node) noexcept;

// How many records threads hold now; for tests of the records' reuse.
unsigned claimed_reader_records() noexcept;

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_READER_RECORDS_H
