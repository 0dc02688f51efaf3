// Per-thread reader records: their blocks, the free list, the thread-exit
// key, what happens at unload and in a forked child, and this thread's
// library sections.
//
// Every step a signal handler could interrupt leaves the records such that a
// notification from that handler, on the same thread, works as one from
// another thread would: guards take their level before writing its slot
// (hazard_domain.h), a claim interrupted by another claim of the same thread
// gives the inner one a record for one guard, and nothing here locks.
#include "reader_records.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <bit>
#include <cstddef>
#include <new>
#include <utility>

#include "probes.h"

namespace qv::shared::fs::detail {

QVFS_THREAD_LOCAL ThreadLocal<Atomic<ReaderRecord*>> t_reader_record{nullptr};
QVFS_THREAD_LOCAL ThreadLocal<Atomic<unsigned>> t_guard_depth{0};

namespace {

// Every thread-local of this file is initial-exec and trivially destructible:
// reaching it never calls into the dynamic loader (which may allocate for a
// library loaded late), and nothing is registered with __cxa_thread_atexit,
// which allocates on a thread's first use and keeps the library mapped.
// They are atomics, accessed relaxed, because a signal handler on the thread
// may read them.

// Set by the thread-exit key's destructor once the thread's record is given
// back; from then on the thread's guards take records for one guard only.
QVFS_THREAD_LOCAL ThreadLocal<Atomic<bool>> t_record_released{false};
// Set while this thread takes its own record: a claim made meanwhile (by a
// signal handler) takes a record for one guard.
QVFS_THREAD_LOCAL ThreadLocal<Atomic<bool>> t_claiming{false};
// The innermost record this thread holds for one guard, chained through
// `link` to the ones of the guards around it; a forked child keeps them.
QVFS_THREAD_LOCAL ThreadLocal<Atomic<ReaderRecord*>> t_one_guard_top{nullptr};
// Library sections open on this thread, and the pass owed at their end.
QVFS_THREAD_LOCAL ThreadLocal<Atomic<unsigned>> t_sections{0};
QVFS_THREAD_LOCAL ThreadLocal<Atomic<void (*)(void*) noexcept>> t_owed_run{nullptr};
QVFS_THREAD_LOCAL ThreadLocal<Atomic<void*>> t_owed_context{nullptr};
// HostCodeInRelease objects open on this thread.
QVFS_THREAD_LOCAL ThreadLocal<Atomic<unsigned>> t_host_code_in_release{0};
// The library's own calls of the allocator open on this thread.
QVFS_THREAD_LOCAL ThreadLocal<Atomic<unsigned>> t_own_allocations{0};

constexpr unsigned kIndexBits = 24;
constexpr std::uint32_t kNone = (std::uint32_t{1} << kIndexBits) - 1;  // the end of a chain
constexpr unsigned kBits = 64;  // records per word of a taken-bitmap

// Block 0 holds records [0, 64), block b > 0 holds [64 << (b - 1), 64 << b):
// each new block doubles the capacity. 18 blocks reach 2^23 records (more
// than the 2^22 threads Linux allows a process) and keep every index below
// kNone.
constexpr unsigned kMaxBlocks = 18;
constexpr std::uint32_t block_first(unsigned b) { return b == 0 ? 0 : kBits << (b - 1); }
constexpr std::uint32_t block_size(unsigned b) { return b == 0 ? kBits : kBits << (b - 1); }
constexpr unsigned block_of(std::uint32_t index) {
  return static_cast<unsigned>(std::bit_width(index / kBits));
}
static_assert(block_first(kMaxBlocks) <= kNone, "every index fits beside the tag");

struct Block {
  ReaderRecord* records;
  Atomic<std::uint64_t>* taken;  // bit i of word w: records[64 w + i] is claimed
  std::uint32_t size;
};

// The first 64 records, in static storage, so that most processes never
// allocate one. Constant-initialised as a free chain 0 -> 1 -> ... -> 63.
struct StaticBlock {
  template <std::size_t... I>
  constexpr explicit StaticBlock(std::index_sequence<I...>) noexcept
      : records{ReaderRecord(I, I + 1 < kBits ? I + 1 : kNone)...} {}

  ReaderRecord records[kBits];
  Atomic<std::uint64_t> taken[1] = {};
};
constinit StaticBlock g_static_block{std::make_index_sequence<kBits>()};
constinit Block g_static_block_header{g_static_block.records, g_static_block.taken, kBits};

// Blocks in index order (see the header for the states of an entry).
// Published and read seq_cst: a claim from a new block and a writer's scan
// form a store-buffering shape (the block pointer and the published node),
// which only the single total order closes in the all-atomic mode.
Block* const kBuilding = reinterpret_cast<Block*>(alignof(Block));
constinit Atomic<Block*> g_blocks[kMaxBlocks] = {&g_static_block_header};

constexpr std::uint64_t head_of(std::uint64_t tag, std::uint32_t index) {
  return tag << kIndexBits | index;
}
constexpr std::uint32_t index_of(std::uint64_t head) {
  return static_cast<std::uint32_t>(head) & kNone;
}
constexpr std::uint64_t next_tag(std::uint64_t head) { return (head >> kIndexBits) + 1; }
constinit Atomic<std::uint64_t> g_free{head_of(0, 0)};

bool is_block(const Block* b) noexcept { return b != nullptr && b != kBuilding; }

ReaderRecord* record_at(std::uint32_t index) noexcept {
  const unsigned b = block_of(index);
  return &g_blocks[b].load(std::memory_order_acquire)->records[index - block_first(b)];
}

Atomic<std::uint64_t>& taken_word(const ReaderRecord* record, std::uint64_t& bit) noexcept {
  const unsigned b = block_of(record->index);
  const std::uint32_t offset = record->index - block_first(b);
  bit = std::uint64_t{1} << (offset % kBits);
  return g_blocks[b].load(std::memory_order_acquire)->taken[offset / kBits];
}

ReaderRecord* pop_free() noexcept {
  std::uint64_t head = g_free.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t index = index_of(head);
    if (index == kNone) return nullptr;
    // May read the link of a record that another thread popped meanwhile
    // (records are never freed, and `link` is atomic); the tag then fails
    // the CAS.
    const std::uint32_t next = record_at(index)->link.load(std::memory_order_relaxed);
    if (g_free.compare_exchange_weak(head, head_of(next_tag(head), next),
                                     std::memory_order_acquire, std::memory_order_acquire))
      return record_at(index);
  }
}

// Pushes the chain first -> ... -> last, already linked through `link`.
void push_free(ReaderRecord* first, ReaderRecord* last) noexcept {
  std::uint64_t head = g_free.load(std::memory_order_relaxed);
  do {
    last->link.store(index_of(head), std::memory_order_relaxed);
  } while (!g_free.compare_exchange_weak(head, head_of(next_tag(head), first->index),
                                         std::memory_order_release, std::memory_order_relaxed));
}

// ---- Owners -------------------------------------------------------------
//
// A taken record's `owner` names the claiming thread as the kernel knew it
// when it claimed: the process id, the thread id and a generation that every
// claim raises. The ids are below 2^22 (the kernel's largest pid_max); an id
// that is not leaves the record unnamed, and an unnamed record is never taken
// back.
constexpr unsigned kIdBits = 22;
constexpr std::uint64_t kIdMask = (std::uint64_t{1} << kIdBits) - 1;
constexpr unsigned kGenerationShift = 2 * kIdBits;

constexpr std::uint64_t generation_of(std::uint64_t owner) { return owner >> kGenerationShift; }
constexpr std::uint32_t tid_of(std::uint64_t owner) {
  return static_cast<std::uint32_t>(owner & kIdMask);
}
constexpr std::uint32_t pid_of(std::uint64_t owner) {
  return static_cast<std::uint32_t>(owner >> kIdBits & kIdMask);
}
// A record nobody owns now, of generation `generation`.
constexpr std::uint64_t unowned(std::uint64_t generation) { return generation << kGenerationShift; }
std::uint64_t owned_by(std::uint64_t generation, std::int32_t pid, std::int32_t tid) noexcept {
  const auto fits = [](std::int32_t id) {
    return id > 0 && static_cast<std::uint64_t>(id) <= kIdMask;
  };
  if (!fits(pid) || !fits(tid)) return unowned(generation);
  return generation << kGenerationShift | static_cast<std::uint64_t>(pid) << kIdBits |
         static_cast<std::uint64_t>(tid);
}

// The process's id, set at load and by the fork handler in a child. A child
// made without the fork handlers (_Fork, a raw fork or clone system call)
// still reads its parent's here, and so names every record it claims after
// the parent: the take-back, which compares with getpid(), leaves them all.
constinit Atomic<std::int32_t> g_pid{0};
// This thread's kernel id, found once per thread (0: not yet). A thread of a
// child made without the fork handlers keeps its parent's, as above.
QVFS_THREAD_LOCAL ThreadLocal<Atomic<std::int32_t>> t_tid{0};

std::int32_t ask_kernel_thread_id() noexcept { return static_cast<std::int32_t>(::syscall(SYS_gettid)); }

// The id without a system call (0 where it cannot be had so): the thread's
// CPU-time clock, which the C library computes from the id it keeps in the
// thread's descriptor (glibc and musl make no system call for it, and touch
// nothing a signal handler could interrupt), carries the id in the kernel's
// encoding of thread clocks, (~tid << 3) | CPUCLOCK_PERTHREAD | CPUCLOCK_SCHED.
// A system call here was most of a thread's first notification (0.4 us of
// 0.65 on the machine measured).
std::int32_t thread_id_from_clock() noexcept {
  clockid_t clock = 0;
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return 0;
  constexpr clockid_t kPerThreadSched = 4 | 2;
  if ((clock & 7) != kPerThreadSched) return 0;
  const auto tid = static_cast<std::int32_t>(~(clock >> 3));
  return tid > 0 ? tid : 0;
}
// Whether thread_id_from_clock() gave the kernel's answer on the thread that
// loaded the library (set once, at load): else every thread asks the kernel.
constinit Atomic<bool> g_tid_from_clock{false};

std::int32_t kernel_thread_id() noexcept {
  std::int32_t tid = t_tid.load(std::memory_order_relaxed);
  if (tid == 0) [[unlikely]] {
    // A signal handler in between finds the same value and stores it.
    if (g_tid_from_clock.load(std::memory_order_relaxed)) tid = thread_id_from_clock();
    if (tid == 0) tid = ask_kernel_thread_id();
    t_tid.store(tid, std::memory_order_relaxed);
  }
  return tid;
}

// Whether the thread named `owner` has ended. A record claimed in another
// process (an ancestor, before a fork that ran no handler) names a thread
// that this process cannot ask about: it counts as alive, and the record is
// kept, taken by its claimer or by the thread that forked. So does a thread
// whose id the kernel has given to a new thread since: its record is then
// only kept longer, never taken from a live owner.
bool owner_ended(std::uint64_t owner, std::int32_t pid) noexcept {
  const std::uint32_t tid = tid_of(owner);
  if (tid == 0 || pid_of(owner) != static_cast<std::uint32_t>(pid)) return false;
  return ::syscall(SYS_tgkill, pid, static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH;
}

// Gives back records whose owner ended without giving them back (a first
// claim from the last round of thread-exit destructors), looking at no more
// than `budget` taken records, from where the last look stopped: one system
// call each, and one more. Runs before a block is built, and now and then
// from a writer that finds records taken by other threads. Returns whether it
// freed any.
bool take_back_records_of_ended_threads(unsigned budget) noexcept;
// How many taken records one look examines.
constexpr unsigned kTakeBackBudget = 64;

// Set while this thread builds a block: a claim it makes meanwhile (from a
// signal handler) must neither wait for that block nor build another.
QVFS_THREAD_LOCAL ThreadLocal<Atomic<bool>> t_building{false};

// The block whose builder, having published it, is pushing its records
// onto the free list (0: none). A claim that finds the list empty meanwhile
// waits for those records rather than building the next block: on a loaded
// machine, a builder descheduled in that window let the others build block
// after block (a burst of 300 threads under qemu grew to 16,384 records).
constinit Atomic<unsigned> g_filling{0};

enum class Growth { kGrown, kRetry, kRefused };

// Called when the free list was empty: builds the next block, or waits a
// moment for the thread that builds it. Throws std::bad_alloc.
Growth grow(bool may_allocate) {
  if (g_filling.load(std::memory_order_seq_cst) != 0) {
    if (t_building.load(std::memory_order_relaxed)) return Growth::kRefused;
    sched_yield();
    return Growth::kRetry;
  }
  for (unsigned b = 1; b < kMaxBlocks; ++b) {
    Block* seen = g_blocks[b].load(std::memory_order_seq_cst);
    if (seen == kBuilding) {
      if (t_building.load(std::memory_order_relaxed)) return Growth::kRefused;
      sched_yield();  // another thread builds it; records it frees meanwhile are taken too
      return Growth::kRetry;
    }
    if (seen != nullptr) continue;
    if (!may_allocate) return Growth::kRefused;
    // Marked before the block is: from then on a claim of this thread's own
    // (a signal handler's) must not wait for the block.
    t_building.store(true, std::memory_order_relaxed);
    compiler_fence();
    if (!g_blocks[b].compare_exchange_strong(seen, kBuilding, std::memory_order_seq_cst)) {
      compiler_fence();
      t_building.store(false, std::memory_order_relaxed);
      return Growth::kRetry;  // another thread started it first
    }
    // The list this thread found empty may have been filled since (by the
    // block before, or by releases): the shortage is checked again now that
    // no other thread can start a block. Then the builder first takes back
    // what ended threads left taken; the others wait meanwhile and take what
    // it frees.
    if (index_of(g_free.load(std::memory_order_seq_cst)) != kNone ||
        take_back_records_of_ended_threads(kTakeBackBudget)) {
      g_blocks[b].store(nullptr, std::memory_order_seq_cst);
      compiler_fence();
      t_building.store(false, std::memory_order_relaxed);
      return Growth::kRetry;
    }

    const std::uint32_t first = block_first(b), size = block_size(b);
    const std::size_t words = size / kBits;
    static_assert(alignof(Block) <= alignof(Atomic<std::uint64_t>));
    const std::size_t bytes = size * sizeof(ReaderRecord) +
                              words * sizeof(Atomic<std::uint64_t>) + sizeof(Block);
    // A pass owed meanwhile (by a signal handler's notification) runs when
    // the section ends, once the block is published and this thread no
    // longer builds.
    const LibrarySection section;
    QVFS_TEST_POINT(kBuildingBlock);
    void* memory = nullptr;
    try {
      const OwnAllocation allocating;
      memory = ::operator new(bytes, std::align_val_t{alignof(ReaderRecord)});
    } catch (...) {
      compiler_fence();
      t_building.store(false, std::memory_order_relaxed);
      g_blocks[b].store(nullptr, std::memory_order_seq_cst);  // another thread may try
      throw;
    }
    auto* const records = static_cast<ReaderRecord*>(memory);
    for (std::uint32_t i = 0; i < size; ++i)
      new (&records[i]) ReaderRecord(first + i, i + 1 < size ? first + i + 1 : kNone);
    auto* const taken = reinterpret_cast<Atomic<std::uint64_t>*>(records + size);
    for (std::size_t w = 0; w < words; ++w) new (&taken[w]) Atomic<std::uint64_t>(0);
    auto* const block = new (taken + words) Block{records, taken, size};
    g_filling.store(b, std::memory_order_seq_cst);
    g_blocks[b].store(block, std::memory_order_seq_cst);  // complete before it is seen
    push_free(&records[0], &records[size - 1]);
    g_filling.store(0, std::memory_order_seq_cst);
    compiler_fence();
    t_building.store(false, std::memory_order_relaxed);
    QVFS_PROBE2(records_block, size, reader_record_capacity());
    return Growth::kGrown;
  }
  throw std::bad_alloc();
}

// Takes a free record and makes it visible to the writers' scan; null when
// every record is taken and this thread may not grow them now.
//
// Why a scan that skips records whose bit is clear misses no announcement
// (the reader stores its slot, then reloads the published pointer; the
// writer publishes, fences, then reads a bitmap word, then the slots):
// the seq_cst RMW below comes before the owner's first slot store, and a
// release clears the bit only after the owner nulled its slots. If the
// reader's reload still saw the old node, its slot store, and the RMW before
// it, precede the writer's publication and fence, so the writer's bitmap
// load sees the bit (or a later value of the word, in which the owner has
// already given the record back with its slots null) and then the slot. If
// the reload saw the new node, the reader retries and never walks the old
// one. In the asymmetric mode the RMW is a locked instruction, visible
// before any later store of the reader, and the writer's membarrier makes
// the slot store visible too. A block's records are seen by the scan only
// once the block pointer is (seq_cst on both sides, as above).
// A writer that finds no record but its own thread's taken needs no
// membarrier (records_taken_by_other_threads, after a seq_cst fence of the
// writer's): of that fence and the one after the RMW below, whichever comes
// second in the single total order sees the other side's store. Either the
// writer's bitmap load sees the bit, or the reader's first reload of the
// published pointer sees the new node (or a later one), and such a reader
// never walks the node retired.
ReaderRecord* take_record(bool may_allocate) {
  ReaderRecord* record;
  for (;;) {
    record = pop_free();
    if (record != nullptr) break;
    if (grow(may_allocate) == Growth::kRefused) return nullptr;
  }
  // Only the claimer writes a free record's owner: a take-back changes only
  // an owner it read from a taken record, which this one no longer is.
  const std::uint64_t was = record->owner.load(std::memory_order_relaxed);
  record->owner.store(owned_by(generation_of(was) + 1, g_pid.load(std::memory_order_relaxed),
                               kernel_thread_id()),
                      std::memory_order_relaxed);
  std::uint64_t bit;
  taken_word(record, bit).fetch_or(bit, std::memory_order_seq_cst);
  thread_fence();
  return record;
}

// Gives back a record whose slots are 0: clears its bit (after the slot
// stores, in release order), then makes it reusable at once.
void give_back(ReaderRecord* record) noexcept {
  // The generation stays; the next claim raises it, so that a take-back that
  // read this owner before cannot take the record from the next one.
  record->owner.store(unowned(generation_of(record->owner.load(std::memory_order_relaxed))),
                      std::memory_order_seq_cst);
  std::uint64_t bit;
  taken_word(record, bit).fetch_and(~bit, std::memory_order_seq_cst);
  QVFS_TEST_POINT(kReleaseBitCleared);
  push_free(record, record);
}

// ---- The thread-exit key ------------------------------------------------

constinit pthread_once_t g_set_up_once = PTHREAD_ONCE_INIT;
constinit pthread_key_t g_exit_key = 0;
constinit Atomic<bool> g_exit_key_live{false};
constinit Atomic<bool> g_unloading{false};

// Runs at thread exit for a thread that claimed a record, with no guard of
// that thread open (key destructors run after the thread's function and its
// C++ thread_local destructors have returned). A signal handler's
// notification in between takes a record for one guard.
void give_back_at_thread_exit(void* value) noexcept {
  auto* const record = static_cast<ReaderRecord*>(value);
  t_record_released.store(true, std::memory_order_relaxed);
  compiler_fence();
  t_reader_record.store(nullptr, std::memory_order_relaxed);
  compiler_fence();
  QVFS_TEST_POINT(kThreadExit);
  give_back(record);
}

void set_up() noexcept {
  // Done at load, so that the key is among the first of the process: glibc
  // keeps the values of keys below 32 inside the thread descriptor, and
  // pthread_setspecific on them allocates nothing. A failure leaves every
  // claim for one guard, which is slower but correct.
  g_pid.store(static_cast<std::int32_t>(::getpid()), std::memory_order_relaxed);
  const std::int32_t from_clock = thread_id_from_clock();
  g_tid_from_clock.store(from_clock != 0 && from_clock == ask_kernel_thread_id(),
                         std::memory_order_relaxed);
  if (pthread_key_create(&g_exit_key, &give_back_at_thread_exit) == 0)
    g_exit_key_live.store(true, std::memory_order_release);
}

__attribute__((constructor)) void set_up_at_load() { pthread_once(&g_set_up_once, &set_up); }

constinit Atomic<std::uint32_t> g_take_back_cursor{0};  // the bitmap word to look at next

bool take_back_records_of_ended_threads(unsigned budget) noexcept {
  std::uint32_t words = 0;
  for (const auto& entry : g_blocks) {
    const Block* const block = entry.load(std::memory_order_seq_cst);
    if (!is_block(block)) break;
    words += block->size / kBits;
  }
  const auto pid = static_cast<std::int32_t>(::getpid());
  std::uint32_t w = g_take_back_cursor.load(std::memory_order_relaxed) % words;
  bool freed = false;
  // Words in index order from the cursor on, every word once at most.
  for (std::uint32_t seen = 0; seen < words && budget != 0; ++seen, w = (w + 1) % words) {
    std::uint64_t bit_unused;
    Atomic<std::uint64_t>& taken = taken_word(record_at(w * kBits), bit_unused);
    for (std::uint64_t bits = taken.load(std::memory_order_seq_cst); bits != 0 && budget != 0;
         bits &= bits - 1) {
      --budget;
      ReaderRecord& r = *record_at(w * kBits + static_cast<std::uint32_t>(std::countr_zero(bits)));
      std::uint64_t owner = r.owner.load(std::memory_order_seq_cst);
      QVFS_TEST_POINT(kTakeBackRead);
      if (!owner_ended(owner, pid)) continue;
      QVFS_TEST_POINT(kTakeBackChecked);
      // Only one taker wins. An owner that gave the record back, and any
      // thread that took it since, changed `owner` first: a new claim raises
      // the generation, so a thread that got the ended one's id meanwhile
      // does not match.
      if (!r.owner.compare_exchange_strong(owner, unowned(generation_of(owner)),
                                           std::memory_order_seq_cst))
        continue;
      for (auto& slot : r.slots) slot.store(0, std::memory_order_relaxed);
      give_back(&r);
      freed = true;
    }
  }
  g_take_back_cursor.store(w, std::memory_order_relaxed);
  return freed;
}

bool on_own_chain(const ReaderRecord* record) noexcept {
  for (const ReaderRecord* r = t_one_guard_top.load(std::memory_order_relaxed); r != nullptr;) {
    if (r == record) return true;
    const std::uint32_t outer = r->link.load(std::memory_order_relaxed);
    r = outer == kNone ? nullptr : record_at(outer);
  }
  return false;
}

// Makes `record` this thread's record for one guard, innermost on its chain.
// The link is written before the record becomes the top, so that a signal
// handler's claim in between chains onto the previous top.
ReaderRecord* record_for_one_guard_from(ReaderRecord* record, bool& for_one_guard) noexcept {
  for_one_guard = true;
  const ReaderRecord* const top = t_one_guard_top.load(std::memory_order_relaxed);
  record->link.store(top != nullptr ? top->index : kNone, std::memory_order_relaxed);
  compiler_fence();
  t_one_guard_top.store(record, std::memory_order_relaxed);
  return record;
}

}  // namespace

// ---- Library sections ---------------------------------------------------

LibrarySection::LibrarySection() noexcept {
  t_sections.store(t_sections.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  compiler_fence();
}

LibrarySection::~LibrarySection() {
  compiler_fence();
  const unsigned open = t_sections.load(std::memory_order_relaxed) - 1;
  t_sections.store(open, std::memory_order_relaxed);
  compiler_fence();
  // A pass owed by a notification inside the section is set before this
  // load: that notification saw the section open.
  if (open != 0) return;
  void (*const run)(void*) noexcept = t_owed_run.load(std::memory_order_relaxed);
  if (run == nullptr) return;
  void* const context = t_owed_context.load(std::memory_order_relaxed);
  t_owed_run.store(nullptr, std::memory_order_relaxed);
  compiler_fence();
  run(context);
}

bool LibrarySection::active() noexcept { return t_sections.load(std::memory_order_relaxed) != 0; }

HostCodeInRelease::HostCodeInRelease() noexcept
    : set_aside_(t_sections.load(std::memory_order_relaxed)) {
  t_host_code_in_release.store(t_host_code_in_release.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
  compiler_fence();
  t_sections.store(0, std::memory_order_relaxed);
  compiler_fence();
}

HostCodeInRelease::~HostCodeInRelease() {
  compiler_fence();
  t_sections.store(set_aside_, std::memory_order_relaxed);
  compiler_fence();
  t_host_code_in_release.store(t_host_code_in_release.load(std::memory_order_relaxed) - 1,
                               std::memory_order_relaxed);
}

bool in_release() noexcept {
  return LibrarySection::active() || t_host_code_in_release.load(std::memory_order_relaxed) != 0;
}

OwnAllocation::OwnAllocation() noexcept {
  t_own_allocations.store(t_own_allocations.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
  compiler_fence();
}

OwnAllocation::~OwnAllocation() {
  compiler_fence();
  t_own_allocations.store(t_own_allocations.load(std::memory_order_relaxed) - 1,
                          std::memory_order_relaxed);
}

bool OwnAllocation::active() noexcept {
  return t_own_allocations.load(std::memory_order_relaxed) != 0;
}

bool LibrarySection::owe_pass(void (*run)(void*) noexcept, void* context) noexcept {
  void (*const owed)(void*) noexcept = t_owed_run.load(std::memory_order_relaxed);
  if (owed != nullptr) return owed == run && t_owed_context.load(std::memory_order_relaxed) == context;
  t_owed_context.store(context, std::memory_order_relaxed);
  compiler_fence();
  t_owed_run.store(run, std::memory_order_relaxed);
  return true;
}

// ---- Claims ---------------------------------------------------------------

ReaderRecord* claim_reader_record(bool& for_one_guard) {
  pthread_once(&g_set_up_once, &set_up);  // in case a static initialiser notifies before load ends
  // Allocation is unsafe only where this thread is in the allocator below
  // us; a claim inside this thread's own building of a block is refused by
  // grow(). Inside a library section otherwise (a destroy function's
  // notification, or a signal handler's between two frees) it is safe.
  const bool may_allocate = !OwnAllocation::active();
  // After the key's destructor ran on this thread, nothing would give a
  // record back; during unload, a key value would outlive the library; and
  // a claim interrupting this thread's own claim must not replace its record.
  // (A claim racing with the end of unload on another thread is a
  // notification racing with dlclose, which no library survives.)
  if (!t_record_released.load(std::memory_order_relaxed) &&
      !t_claiming.load(std::memory_order_relaxed) &&
      !g_unloading.load(std::memory_order_acquire) &&
      g_exit_key_live.load(std::memory_order_acquire)) {
    t_claiming.store(true, std::memory_order_relaxed);
    compiler_fence();
    ReaderRecord* record;
    try {
      record = take_record(may_allocate);
      QVFS_TEST_POINT(kClaimTaken);
    } catch (...) {
      compiler_fence();
      t_claiming.store(false, std::memory_order_relaxed);
      throw;
    }
    if (record != nullptr && pthread_setspecific(g_exit_key, record) == 0) {
      t_reader_record.store(record, std::memory_order_relaxed);
      compiler_fence();
      t_claiming.store(false, std::memory_order_relaxed);
      return record;
    }
    compiler_fence();
    t_claiming.store(false, std::memory_order_relaxed);
    if (record == nullptr) return nullptr;
    // No key value: the record serves this guard only.
    return record_for_one_guard_from(record, for_one_guard);
  }
  ReaderRecord* const record = take_record(may_allocate);
  if (record == nullptr) return nullptr;
  return record_for_one_guard_from(record, for_one_guard);
}

void release_reader_record(ReaderRecord* record) noexcept {
  // Guards nest, so the record ending now is the innermost one.
  const std::uint32_t outer = record->link.load(std::memory_order_relaxed);
  t_one_guard_top.store(outer == kNone ? nullptr : record_at(outer), std::memory_order_relaxed);
  compiler_fence();
  give_back(record);
}

namespace {
// Whether `holds` is true of any taken record: the writers' scans, each block
// pointer and bitmap word read with a sequentially consistent load.
template <typename Predicate>
bool any_taken_record(const Predicate& holds) noexcept {
  for (const auto& entry : g_blocks) {
    const Block* const block = entry.load(std::memory_order_seq_cst);
    if (!is_block(block)) break;
    for (std::uint32_t w = 0; w < block->size / kBits; ++w) {
      for (std::uint64_t bits = block->taken[w].load(std::memory_order_seq_cst); bits != 0;
           bits &= bits - 1)
        if (holds(block->records[w * kBits + std::countr_zero(bits)])) return true;
    }
  }
  return false;
}
}  // namespace

bool any_slot_holds(std::uintptr_t node, std::uintptr_t tag_mask) noexcept {
  return any_taken_record([&](const ReaderRecord& r) {
    for (const auto& slot : r.slots)
      if ((slot.load(std::memory_order_seq_cst) & ~tag_mask) == node) return true;
    return false;
  });
}

namespace {
constinit Atomic<std::uint32_t> g_writers_finding_others{0};
}  // namespace

bool take_back_records_now_and_then() noexcept {
  if ((g_writers_finding_others.fetch_add(1, std::memory_order_relaxed) & 255) != 255) return false;
  return take_back_records_of_ended_threads(kTakeBackBudget);
}

bool records_taken_by_other_threads() noexcept {
  const ReaderRecord* const own = t_reader_record.load(std::memory_order_relaxed);
  return any_taken_record([own](const ReaderRecord& r) { return &r != own; });
}

void begin_reader_records_unload() noexcept {
  g_unloading.store(true, std::memory_order_seq_cst);
}

void end_reader_records_unload() noexcept {
  // A thread that claimed a record keeps it (its value under the deleted key
  // is never looked at again); the library goes away with its records.
  if (g_exit_key_live.exchange(false, std::memory_order_acq_rel)) pthread_key_delete(g_exit_key);
}

// The child has only the forking thread: every other record belongs to a
// thread that does not exist there, and would hold its nodes for ever. Frees
// them: one pass over the bitmap words, and a visit of each record that was
// taken. The free list itself is consistent at any instant (one CAS per
// change) and stays as it is; a record that another thread of the parent had
// popped and not yet marked, or unmarked and not yet pushed, at the fork
// stays unused in the child (at most one per such thread). A block that
// another thread was building is forgotten, its memory lost. Pins that other
// threads' deep guards had taken stay counted: nothing records whose they
// were.
void forget_other_threads_in_child() noexcept {
  const auto pid = static_cast<std::int32_t>(::getpid());
  const std::int32_t tid = ask_kernel_thread_id();
  g_pid.store(pid, std::memory_order_relaxed);
  t_tid.store(tid, std::memory_order_relaxed);
  const ReaderRecord* const own = t_reader_record.load(std::memory_order_relaxed);
  [[maybe_unused]] const unsigned taken_before =
      QVFS_PROBE_ENABLED(fork_child) ? claimed_reader_records() : 0;
  const std::uint64_t old_head = g_free.load(std::memory_order_relaxed);
  std::uint32_t head = index_of(old_head);
  for (auto& entry : g_blocks) {
    Block* const block = entry.load(std::memory_order_relaxed);
    if (block == kBuilding) entry.store(nullptr, std::memory_order_relaxed);
    if (!is_block(block)) break;
    for (std::uint32_t w = 0; w < block->size / kBits; ++w) {
      const std::uint64_t was = block->taken[w].load(std::memory_order_relaxed);
      std::uint64_t keep = 0;
      for (std::uint64_t bits = was; bits != 0; bits &= bits - 1) {
        const unsigned i = static_cast<unsigned>(std::countr_zero(bits));
        ReaderRecord& r = block->records[w * kBits + i];
        if (&r == own || on_own_chain(&r)) {
          keep |= std::uint64_t{1} << i;
          // Named anew: this thread has other ids in the child.
          const std::uint64_t was = r.owner.load(std::memory_order_relaxed);
          r.owner.store(owned_by(generation_of(was) + 1, pid, tid), std::memory_order_relaxed);
          continue;
        }
        r.owner.store(unowned(generation_of(r.owner.load(std::memory_order_relaxed))),
                      std::memory_order_relaxed);
        for (auto& slot : r.slots) slot.store(0, std::memory_order_relaxed);
        r.link.store(head, std::memory_order_relaxed);
        head = r.index;
      }
      if (keep != was) block->taken[w].store(keep, std::memory_order_relaxed);  // pages stay shared
    }
  }
  // A block whose records a thread that is gone was pushing: they stay off
  // the list (it may have pushed them already), and claims no longer wait
  // for them. A build of this thread's that the fork's signal handler
  // interrupted goes on and ends as in the parent, marks and all.
  if (!t_building.load(std::memory_order_relaxed)) g_filling.store(0, std::memory_order_relaxed);
  g_free.store(head_of(next_tag(old_head), head), std::memory_order_seq_cst);
  QVFS_PROBE2(fork_child, claimed_reader_records(), taken_before - claimed_reader_records());
}

bool thread_has_open_guard() noexcept {
  // A refused guard (no record to be had) counts no level, but it calls
  // nothing either.
  return t_guard_depth.load(std::memory_order_relaxed) != 0;
}

unsigned claimed_reader_records() noexcept {
  unsigned n = 0;
  for (const auto& entry : g_blocks) {
    const Block* const block = entry.load(std::memory_order_seq_cst);
    if (!is_block(block)) break;
    for (std::uint32_t w = 0; w < block->size / kBits; ++w)
      n += static_cast<unsigned>(std::popcount(block->taken[w].load(std::memory_order_acquire)));
  }
  return n;
}

unsigned reader_record_capacity() noexcept {
  unsigned n = 0;
  for (const auto& entry : g_blocks) {
    const Block* const block = entry.load(std::memory_order_seq_cst);
    if (!is_block(block)) break;
    n += block->size;
  }
  return n;
}

}  // namespace qv::shared::fs::detail
