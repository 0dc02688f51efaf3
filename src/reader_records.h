// Per-thread reader records: the cache lines in which readers of a
// HazardDomain announce what they walk. Each thread that reads takes one on
// its first guard and gives it back when it ends; writers scan the ones that
// are taken.
//
// Records live in contiguous blocks: 64 in static storage, then blocks of
// 64, 128, 256, ... records allocated by the first thread that finds every
// record taken, and kept for as long as the library is loaded. A claim pops
// a free list and a release pushes onto it, both constant time; a bitmap per
// block tells the writers' scan which records are taken, so the scan costs
// one load per 64 records plus the taken records' slots.
#ifndef QVFS_GLOBALS_SRC_READER_RECORDS_H
#define QVFS_GLOBALS_SRC_READER_RECORDS_H

#include <atomic>
#include <cstdint>

namespace qv::shared::fs::detail {

struct HazardNode;

// One per thread that reads, reused after its thread ends. One cache line,
// so that a reader's announcements never share a line with another's.
struct alignas(64) ReaderRecord {
  static constexpr unsigned kSlots = 5;

  std::atomic<const HazardNode*> slots[kSlots + 1] = {};  // the last is the spare for pinning
  unsigned depth = 0;                                      // guards open; touched by the owner only
  std::uint32_t index = 0;  // place among all records; fixed when its block is made
  // While free: the next free record's index. While taken for one guard: the
  // previous such record of the same thread. Atomic because a claim that
  // loses its race may read it while another thread owns the record.
  std::atomic<std::uint32_t> link{0};

  constexpr ReaderRecord() noexcept = default;
  constexpr ReaderRecord(std::uint32_t place, std::uint32_t next_free) noexcept
      : index(place), link(next_free) {}
};
static_assert(sizeof(ReaderRecord) == 64, "a record is one cache line");

// The calling thread's record, or null before its first guard. Initial-exec
// TLS: a single thread-pointer-relative load on the reader's path, and
// constinit so that no TLS initialisation check is emitted at each use.
extern constinit thread_local ReaderRecord* t_reader_record
    __attribute__((tls_model("initial-exec")));

// Gives the calling thread a record and arranges for its release when the
// thread ends (a pthread key, whose destructor gives it back). Allocates
// only when every record is taken (one block for many threads). Throws
// std::bad_alloc when that allocation fails.
// A thread whose release has already run (a notification from another
// thread-exit destructor), or any thread once the library is unloading, gets
// a record for one guard only: `for_one_guard` tells the caller so, and the
// caller gives it back with release_reader_record when that guard ends.
ReaderRecord* claim_reader_record(bool& for_one_guard);
// Gives back a record taken for one guard, with its slots null and depth 0.
void release_reader_record(ReaderRecord* record) noexcept;

// Whether any slot of any taken record holds `node`. Each slot is read with
// a sequentially consistent load; the caller orders the scan after its own
// publication (the writer's fence).
bool any_slot_holds(const HazardNode* node) noexcept;

// Unload, in this order: begin (from then on every claim is for one guard,
// so nothing registered outlives the library), release what the library
// holds (handler destructors may notify), end (deletes the thread-exit key,
// so that no thread runs its destructor once the library is unmapped).
void begin_reader_records_unload() noexcept;
void end_reader_records_unload() noexcept;

// For tests: how many records threads hold now, and how many exist.
unsigned claimed_reader_records() noexcept;
unsigned reader_record_capacity() noexcept;

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_READER_RECORDS_H
