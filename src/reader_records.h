// Per-thread reader records: the cache lines in which readers of a
// HazardDomain announce what they walk. Each thread that reads takes one on
// its first guard and gives it back when it ends; writers scan the ones that
// are taken.
//
// Records live in contiguous blocks: 64 in static storage, then blocks of
// 64, 128, 256, ... records, each built by one thread (the first to find
// every record taken; others wait for it or take what is freed meanwhile)
// and kept for as long as the library is loaded. A claim pops a free list
// and a release pushes onto it, both constant time; a bitmap per block tells
// the writers' scan which records are taken, so the scan costs one load per
// 64 records plus the taken records' slots.
//
// What each field means, who writes it and in which order (the invariants
// that the records' model and the memory-model check hold the code to):
//  - g_blocks[b]: null, then kBuilding while one thread builds block b, then
//    the block, published complete by a seq_cst store and never changed
//    again while the library is loaded. A scan stops at the first entry that
//    is not a block.
//  - g_filling: b from just before block b's publication until its records
//    are on the free list, else 0. A claim that finds the list empty waits
//    while it is set (or is refused, on the builder's own thread), so that
//    only one block is built for one shortage. It orders nothing a scan
//    relies on; a fork child clears it (records a gone builder had not
//    pushed stay off the list).
//  - the free list's head: a record index in its low 24 bits (kNone: empty)
//    and a 40-bit tag raised by every successful change, so that a pop whose
//    compare-and-swap raced with a pop and a push of the same record fails.
//    A stale head comes back only after 2^40 changes (at a claim and a
//    release every 20 ns, 6 hours with that pop stalled between two
//    instructions the whole time).
//  - link: while free, the next free record's index (written by the pusher
//    before its CAS, read by poppers, atomic because a pop that loses its
//    race may read it while another thread owns the record); while taken for
//    one guard, the index of the same thread's record for the guard around.
//  - the taken bit: set by the claimer with a seq_cst RMW after the pop and
//    before its first slot store, then a seq_cst fence; cleared by the owner
//    with a seq_cst RMW after its slots are all 0, before the push. A record
//    whose bit is clear holds nothing a writer must see, and one whose bit
//    a writer's load after its publication did not see will not announce
//    the node that publication replaced.
//  - owner: the claiming process's and thread's kernel ids beside a
//    generation, one word, written by the claimer after the pop and before
//    the taken bit, with the generation raised; set to the generation alone
//    by the owner before it clears the bit. A record whose owner has ended
//    without giving it back (a first claim from the last round of
//    thread-exit destructors, after which no key destructor runs) is taken
//    back: a look at a bounded number of taken records, before any block is
//    built and now and then from a writer that finds records of other
//    threads taken, asks the kernel whether each owner's thread still
//    exists in this process, and takes a record with a CAS of `owner` from
//    the value it asked about. A thread that gave the record back and one
//    that took it since changed the word (the generation), so a thread that
//    got the ended one's id meanwhile keeps its record. A record named after
//    another process is never taken back (see Children).
//    The thread id is asked of the kernel once per thread and kept in a
//    thread-local; the process id once per process (at load, and by the fork
//    handler in a child).
//
// Children (what a child process keeps of the records, by how it was made):
//  - fork(), or anything else that runs the fork handlers (posix_spawn does
//    not fork): the child's handler forgets the records of the parent's
//    other threads, which do not exist there, names the forking thread's
//    anew, and the registry then releases what only those threads held.
//  - _Fork(), the fork or clone system calls without CLONE_VM, or any child
//    made without the handlers: nothing runs in the child, and its records
//    are as the parent had them, named after the parent's process. The
//    take-back leaves every record named after another process, so the
//    forking thread goes on walking with its record, and the records of the
//    parent's other threads are kept (never reused) in that child, together
//    with whatever their slots announced: what they held is never released
//    there. Its own threads keep the parent's process id on what they
//    claim: a record that one of them leaves in the last round of thread
//    exit is kept too. At worst such a child keeps records, never frees
//    what its thread walks. One case is left: a descendant made this way
//    whose process id is again that of the ancestor that named its records
//    (the pid space wrapped across the generations) could take back the
//    record of an ancestor's thread that the forking line goes on using.
//  - vfork() + exec: the child borrows the parent's memory until it execs,
//    and may call nothing of the library meanwhile; the records are as the
//    parent's. A child sharing the memory without being a thread of the
//    process (CLONE_VM without CLONE_THREAD) is not supported.
//  - slots: written by the owner only (and by a signal handler interrupting
//    the owner, which nests like a guard); read by writers' scans and by the
//    owner. Which slot a guard takes is its thread's guard depth
//    (t_guard_depth), which is not in the record.
#ifndef QVFS_GLOBALS_SRC_READER_RECORDS_H
#define QVFS_GLOBALS_SRC_READER_RECORDS_H

#include <cstdint>

#include "sync.h"

namespace qv::shared::fs::detail {

// One per thread that reads, reused after its thread ends. One cache line,
// so that a reader's announcements never share a line with another's.
struct alignas(64) ReaderRecord {
  static constexpr unsigned kSlots = 5;

  // A published value per level (0: none); the last is the spare for pinning.
  Atomic<std::uintptr_t> slots[kSlots + 1] = {};
  std::uint32_t index = 0;  // place among all records; fixed when its block is made
  Atomic<std::uint32_t> link{0};
  // While taken: the claiming process's and thread's kernel ids and a
  // generation raised by every claim; while free, the generation alone.
  Atomic<std::uint64_t> owner{0};

  constexpr ReaderRecord() noexcept = default;
  constexpr ReaderRecord(std::uint32_t place, std::uint32_t next_free) noexcept
      : index(place), link(next_free) {}
};
static_assert(sizeof(ReaderRecord) == 64, "a record is one cache line");

// The calling thread's record, or null before its first guard.
extern QVFS_THREAD_LOCAL ThreadLocal<Atomic<ReaderRecord*>> t_reader_record;
// The guards open on the calling thread, pinned ones and those in records
// taken for one guard included: a guard announces in the slot of this
// level of its record. The thread's, not the record's: with the level in
// the record, one process in seventeen ran its notifications at twice their
// time on an AMD Zen 5 VM (the samples piled up on the level's loads, whose
// address came through the record pointer), and none of 382 did with the
// level here, beside the pointer. A signal handler interrupting the thread
// changes it too, and nests like a guard.
extern QVFS_THREAD_LOCAL ThreadLocal<Atomic<unsigned>> t_guard_depth;

// Gives the calling thread a record and arranges for its release when the
// thread ends (a pthread key, whose destructor gives it back). Allocates
// only when every record is taken (one block for many threads). Throws
// std::bad_alloc when that allocation fails.
// A thread whose release has already run (a notification from another
// thread-exit destructor), a claim made by a signal handler that interrupted
// this thread's own claim, or any thread once the library is unloading, gets
// a record for one guard only: `for_one_guard` tells the caller so, and the
// caller gives it back with release_reader_record when that guard ends.
// Returns null (the caller protects nothing: its walk sees an empty list)
// only when every record is taken and the claim interrupted this thread
// where allocating is unsafe: inside its own building of a block, or inside
// an allocation or free that the library itself makes (OwnAllocation). Only
// a signal handler can interrupt those, so no notification made outside a
// signal handler is ever refused: not one made by a destroy function or a
// handler's destructor inside a LibrarySection, which may allocate a block.
ReaderRecord* claim_reader_record(bool& for_one_guard);
// Gives back a record taken for one guard, with its slots 0.
void release_reader_record(ReaderRecord* record) noexcept;

// Whether any slot of any taken record holds `node` (a published value with
// its tag bits, `tag_mask`, ignored). Each slot is read with a sequentially
// consistent load; the caller orders the scan after its own publication
// (the writer's fence).
bool any_slot_holds(std::uintptr_t node, std::uintptr_t tag_mask) noexcept;

// A stretch of this thread's work inside the library that allocates, frees
// or runs destroy functions. A notification made meanwhile on this thread (a
// signal handler's, or a destroy function's own) does not destroy what it
// finds free: it hands it to this thread's next pass, which `owe_pass`
// records and the end of the outermost section runs. It may still claim a
// record, and build a block for it: only OwnAllocation stops that.
class LibrarySection {
 public:
  LibrarySection() noexcept;
  ~LibrarySection();
  LibrarySection(const LibrarySection&) = delete;
  LibrarySection& operator=(const LibrarySection&) = delete;

  static bool active() noexcept;
  // Records that `run(context)` must run once this thread leaves its
  // outermost section. False when another pass is owed already (the caller
  // then releases in place).
  static bool owe_pass(void (*run)(void*) noexcept, void* context) noexcept;
};

// The host's code that a release runs (the handlers' destructors, as a
// destroy function drops the list's references), with nothing of the
// library's in hand: the sections around it are set aside meanwhile, so
// that a notification made there releases in place, before it returns, as
// one made anywhere else in the host's code does. A pass owed before stays
// owed (to the first section that ends there, or to the outer one).
// in_release() still answers true meanwhile: the release that runs this
// code holds what it has not dropped yet.
class HostCodeInRelease {
 public:
  HostCodeInRelease() noexcept;
  ~HostCodeInRelease();
  HostCodeInRelease(const HostCodeInRelease&) = delete;
  HostCodeInRelease& operator=(const HostCodeInRelease&) = delete;

 private:
  const unsigned set_aside_;
};

// Whether this thread is inside one of the library's releases: in a
// LibrarySection, or in the host's code that a release runs.
bool in_release() noexcept;

// A call of the allocator that the library makes itself: a block of records,
// a list's array, its bookkeeping cells. A claim made meanwhile on this
// thread (by a signal handler that interrupted the call) must not allocate.
// Only around the allocator's own call: code of the host's (a handler's
// destructor) must never run inside one, since a notification it makes
// would then be refused.
class OwnAllocation {
 public:
  OwnAllocation() noexcept;
  ~OwnAllocation();
  OwnAllocation(const OwnAllocation&) = delete;
  OwnAllocation& operator=(const OwnAllocation&) = delete;

  static bool active() noexcept;
};

// Called by a writer that found records taken by other threads (the
// writers' fast path lost): one call in 256 takes back, within a bounded
// look, the records of threads that ended without giving theirs back, so
// that they do not keep the fast path lost until a block is next built.
// Returns whether it freed any.
bool take_back_records_now_and_then() noexcept;

// Unload, in this order: begin (from then on every claim is for one guard,
// so nothing registered outlives the library), release what the library
// holds (handler destructors may notify), end (deletes the thread-exit key,
// so that no thread runs its destructor once the library is unmapped).
void begin_reader_records_unload() noexcept;
void end_reader_records_unload() noexcept;

// In the child of fork(), from the fork handler, before anything else there
// reads: forgets the records of the parent's other threads, which do not
// exist in the child, so that what they held is no longer held, and names
// this thread's records and the process anew.
void forget_other_threads_in_child() noexcept;

// Whether the calling thread has a guard open: it is inside a walk (a
// notification, or code that a notification calls, such as a handler).
bool thread_has_open_guard() noexcept;

// Whether any record is taken besides the calling thread's own (t_reader_record;
// a record it took for one guard counts), each bitmap word read with a
// sequentially consistent load. A writer that asks after its publication
// (and a seq_cst fence) and finds none needs no barrier before its scan: no
// other thread can have announced the node it replaced unseen (see
// take_record).
bool records_taken_by_other_threads() noexcept;

// For tests: how many records threads hold now, and how many exist.
unsigned claimed_reader_records() noexcept;
unsigned reader_record_capacity() noexcept;

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_READER_RECORDS_H
