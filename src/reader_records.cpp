// Per-thread reader records: their blocks, the free list, the thread-exit
// key, and what happens at unload and in a forked child.
#include "reader_records.h"

#include <pthread.h>

#include <bit>
#include <cstddef>
#include <new>
#include <utility>

namespace qv::shared::fs::detail {

constinit thread_local ReaderRecord* t_reader_record __attribute__((tls_model("initial-exec"))) =
    nullptr;

namespace {

// Every thread-local of this file is initial-exec and trivially destructible:
// reaching it never calls into the dynamic loader (which may allocate for a
// library loaded late), and nothing is registered with __cxa_thread_atexit,
// which allocates on a thread's first use and keeps the library mapped.

// Set by the thread-exit key's destructor once the thread's record is given
// back; from then on the thread's guards take records for one guard only.
constinit thread_local bool t_record_released __attribute__((tls_model("initial-exec"))) = false;
// The innermost record this thread holds for one guard, chained through
// `link` to the ones of the guards around it; a forked child keeps them.
constinit thread_local ReaderRecord* t_one_guard_top __attribute__((tls_model("initial-exec"))) =
    nullptr;

constexpr std::uint32_t kNone = 0xffffffff;  // the end of a chain of record indices
constexpr unsigned kBits = 64;               // records per word of a taken-bitmap

// Block 0 holds records [0, 64), block b > 0 holds [64 << (b - 1), 64 << b):
// each new block doubles the capacity. 26 blocks reach 2^31 records, beyond
// any process's thread limit.
constexpr unsigned kMaxBlocks = 26;
constexpr std::uint32_t block_first(unsigned b) { return b == 0 ? 0 : kBits << (b - 1); }
constexpr std::uint32_t block_size(unsigned b) { return b == 0 ? kBits : kBits << (b - 1); }
constexpr unsigned block_of(std::uint32_t index) {
  return static_cast<unsigned>(std::bit_width(index / kBits));
}

struct Block {
  ReaderRecord* records;
  std::atomic<std::uint64_t>* taken;  // bit i of word w: records[64 w + i] is claimed
  std::uint32_t size;
};

// The first 64 records, in static storage, so that most processes never
// allocate one. Constant-initialised as a free chain 0 -> 1 -> ... -> 63.
struct StaticBlock {
  template <std::size_t... I>
  constexpr explicit StaticBlock(std::index_sequence<I...>) noexcept
      : records{ReaderRecord(I, I + 1 < kBits ? I + 1 : kNone)...} {}

  ReaderRecord records[kBits];
  std::atomic<std::uint64_t> taken[1] = {};
};
constinit StaticBlock g_static_block{std::make_index_sequence<kBits>()};
constinit Block g_static_block_header{g_static_block.records, g_static_block.taken, kBits};

// Blocks in index order; a block is published once, complete, and never
// freed while the library is loaded (a thread may still be inside a
// notification when the process exits). Blocks are contiguous: a block is
// only added where every lower entry was seen set, so a scan stops at the
// first null entry.
constinit std::atomic<Block*> g_blocks[kMaxBlocks] = {&g_static_block_header};

// The free list: a Treiber stack of record indices. The head holds the
// index in its low half and a tag in its high half that every successful
// change increments, so that a claim whose CAS races with a pop and a
// push of the same record (ABA) fails instead of installing a stale `link`.
constexpr std::uint64_t head_of(std::uint64_t tag, std::uint32_t index) {
  return tag << 32 | index;
}
constinit std::atomic<std::uint64_t> g_free{head_of(0, 0)};

ReaderRecord* record_at(std::uint32_t index) noexcept {
  const unsigned b = block_of(index);
  return &g_blocks[b].load(std::memory_order_acquire)->records[index - block_first(b)];
}

std::atomic<std::uint64_t>& taken_word(const ReaderRecord* record, std::uint64_t& bit) noexcept {
  const unsigned b = block_of(record->index);
  const std::uint32_t offset = record->index - block_first(b);
  bit = std::uint64_t{1} << (offset % kBits);
  return g_blocks[b].load(std::memory_order_acquire)->taken[offset / kBits];
}

ReaderRecord* pop_free() noexcept {
  std::uint64_t head = g_free.load(std::memory_order_acquire);
  for (;;) {
    const auto index = static_cast<std::uint32_t>(head);
    if (index == kNone) return nullptr;
    // May read the link of a record that another thread popped meanwhile
    // (records are never freed, and `link` is atomic); the tag then fails
    // the CAS.
    const std::uint32_t next = record_at(index)->link.load(std::memory_order_relaxed);
    if (g_free.compare_exchange_weak(head, head_of((head >> 32) + 1, next),
                                     std::memory_order_acquire, std::memory_order_acquire))
      return record_at(index);
  }
}

// Pushes the chain first -> ... -> last, already linked through `link`.
void push_free(ReaderRecord* first, ReaderRecord* last) noexcept {
  std::uint64_t head = g_free.load(std::memory_order_relaxed);
  do {
    last->link.store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
  } while (!g_free.compare_exchange_weak(head, head_of((head >> 32) + 1, first->index),
                                         std::memory_order_release, std::memory_order_relaxed));
}

// Adds the next block when every record is taken. Returns its first record
// for the caller and frees the others; returns null when another thread
// added that block first (the caller then pops again). Throws std::bad_alloc.
ReaderRecord* add_block() {
  for (unsigned b = 1; b < kMaxBlocks; ++b) {
    if (g_blocks[b].load(std::memory_order_acquire) != nullptr) continue;
    const std::uint32_t first = block_first(b), size = block_size(b);
    const std::size_t words = size / kBits;
    static_assert(alignof(Block) <= alignof(std::atomic<std::uint64_t>));
    const std::size_t bytes = size * sizeof(ReaderRecord) +
                              words * sizeof(std::atomic<std::uint64_t>) + sizeof(Block);
    void* const memory = ::operator new(bytes, std::align_val_t{alignof(ReaderRecord)});
    auto* const records = static_cast<ReaderRecord*>(memory);
    for (std::uint32_t i = 0; i < size; ++i)
      new (&records[i]) ReaderRecord(first + i, i + 1 < size ? first + i + 1 : kNone);
    auto* const taken = reinterpret_cast<std::atomic<std::uint64_t>*>(records + size);
    for (std::size_t w = 0; w < words; ++w) new (&taken[w]) std::atomic<std::uint64_t>(0);
    auto* const block = new (taken + words) Block{records, taken, size};

    Block* expected = nullptr;
    if (!g_blocks[b].compare_exchange_strong(expected, block, std::memory_order_acq_rel)) {
      ::operator delete(memory, std::align_val_t{alignof(ReaderRecord)});  // never published
      return nullptr;
    }
    if (size > 1) push_free(&records[1], &records[size - 1]);
    return &records[0];
  }
  throw std::bad_alloc();
}

// Takes a free record and makes it visible to the writers' scan.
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
// the slot store visible too.
ReaderRecord* take_record() {
  ReaderRecord* record;
  do {
    record = pop_free();
    if (record == nullptr) record = add_block();
  } while (record == nullptr);
  std::uint64_t bit;
  taken_word(record, bit).fetch_or(bit, std::memory_order_seq_cst);
  return record;
}

// Gives back a record whose slots are null: clears its bit (after the slot
// stores, in release order), then makes it reusable at once.
void give_back(ReaderRecord* record) noexcept {
  std::uint64_t bit;
  taken_word(record, bit).fetch_and(~bit, std::memory_order_seq_cst);
  push_free(record, record);
}

// ---- The thread-exit key ------------------------------------------------

constinit pthread_once_t g_set_up_once = PTHREAD_ONCE_INIT;
constinit pthread_key_t g_exit_key = 0;
constinit std::atomic<bool> g_exit_key_live{false};
constinit std::atomic<bool> g_unloading{false};

// Runs at thread exit for a thread that claimed a record, with no guard of
// that thread open (key destructors run after the thread's function and its
// C++ thread_local destructors have returned).
void give_back_at_thread_exit(void* value) noexcept {
  auto* const record = static_cast<ReaderRecord*>(value);
  t_record_released = true;
  t_reader_record = nullptr;
  give_back(record);
}

void forget_other_threads_in_child() noexcept;

void set_up() noexcept {
  // Done at load, so that the key is among the first of the process: glibc
  // keeps the values of keys below 32 inside the thread descriptor, and
  // pthread_setspecific on them allocates nothing. A failure leaves every
  // claim for one guard, which is slower but correct.
  if (pthread_key_create(&g_exit_key, &give_back_at_thread_exit) == 0)
    g_exit_key_live.store(true, std::memory_order_release);
  // Registered with this library's handle, so glibc drops it at dlclose.
  // On failure a forked child keeps its parent's records taken: it works,
  // but may never free what the parent's readers held at the fork.
  (void)pthread_atfork(nullptr, nullptr, &forget_other_threads_in_child);
}

__attribute__((constructor)) void set_up_at_load() { pthread_once(&g_set_up_once, &set_up); }

bool on_own_chain(const ReaderRecord* record) noexcept {
  for (const ReaderRecord* r = t_one_guard_top; r != nullptr;) {
    if (r == record) return true;
    const std::uint32_t outer = r->link.load(std::memory_order_relaxed);
    r = outer == kNone ? nullptr : record_at(outer);
  }
  return false;
}

// The child of fork() has only the thread that forked: every other record
// belongs to a thread that does not exist there, and would hold its nodes
// for ever. Frees them all, rebuilding the free list and the bitmaps (a
// parent's thread may have been between a pop and its bit, or inside a
// push, at the fork). Pins that other threads' deep guards had taken stay
// counted: nothing records whose they were.
void forget_other_threads_in_child() noexcept {
  std::uint32_t head = kNone;
  unsigned blocks = 0;
  while (blocks < kMaxBlocks && g_blocks[blocks].load(std::memory_order_relaxed) != nullptr)
    ++blocks;
  for (unsigned b = blocks; b-- > 0;) {
    Block* const block = g_blocks[b].load(std::memory_order_relaxed);
    for (std::uint32_t i = block->size; i-- > 0;) {
      ReaderRecord& r = block->records[i];
      std::atomic<std::uint64_t>& word = block->taken[i / kBits];
      const std::uint64_t bit = std::uint64_t{1} << (i % kBits);
      if (&r == t_reader_record || on_own_chain(&r)) {
        word.fetch_or(bit, std::memory_order_relaxed);
        continue;
      }
      for (auto& slot : r.slots) slot.store(nullptr, std::memory_order_relaxed);
      r.depth = 0;
      word.fetch_and(~bit, std::memory_order_relaxed);
      r.link.store(head, std::memory_order_relaxed);
      head = r.index;
    }
  }
  g_free.store(head_of(0, head), std::memory_order_seq_cst);
}

}  // namespace

ReaderRecord* claim_reader_record(bool& for_one_guard) {
  pthread_once(&g_set_up_once, &set_up);  // in case a static initialiser notifies before load ends
  ReaderRecord* const record = take_record();
  // After the key's destructor ran on this thread, nothing would give a
  // record back; during unload, a key value would outlive the library.
  // (A claim racing with the end of unload on another thread is a
  // notification racing with dlclose, which no library survives.)
  if (!t_record_released && !g_unloading.load(std::memory_order_acquire) &&
      g_exit_key_live.load(std::memory_order_acquire) &&
      pthread_setspecific(g_exit_key, record) == 0) {
    t_reader_record = record;
    return record;
  }
  for_one_guard = true;
  record->link.store(t_one_guard_top != nullptr ? t_one_guard_top->index : kNone,
                     std::memory_order_relaxed);
  t_one_guard_top = record;
  return record;
}

void release_reader_record(ReaderRecord* record) noexcept {
  // Guards nest, so the record ending now is the innermost one.
  const std::uint32_t outer = record->link.load(std::memory_order_relaxed);
  t_one_guard_top = outer == kNone ? nullptr : record_at(outer);
  give_back(record);
}

bool any_slot_holds(const HazardNode* node) noexcept {
  for (const auto& entry : g_blocks) {
    const Block* const block = entry.load(std::memory_order_acquire);
    if (block == nullptr) break;
    for (std::uint32_t w = 0; w < block->size / kBits; ++w) {
      for (std::uint64_t bits = block->taken[w].load(std::memory_order_seq_cst); bits != 0;
           bits &= bits - 1) {
        const ReaderRecord& r = block->records[w * kBits + std::countr_zero(bits)];
        for (const auto& slot : r.slots)
          if (slot.load(std::memory_order_seq_cst) == node) return true;
      }
    }
  }
  return false;
}

void begin_reader_records_unload() noexcept {
  g_unloading.store(true, std::memory_order_seq_cst);
}

void end_reader_records_unload() noexcept {
  // A thread that claimed a record keeps it (its value under the deleted key
  // is never looked at again); the library goes away with its records.
  if (g_exit_key_live.exchange(false, std::memory_order_acq_rel)) pthread_key_delete(g_exit_key);
}

unsigned claimed_reader_records() noexcept {
  unsigned n = 0;
  for (const auto& entry : g_blocks) {
    const Block* const block = entry.load(std::memory_order_acquire);
    if (block == nullptr) break;
    for (std::uint32_t w = 0; w < block->size / kBits; ++w)
      n += static_cast<unsigned>(std::popcount(block->taken[w].load(std::memory_order_acquire)));
  }
  return n;
}

unsigned reader_record_capacity() noexcept {
  unsigned n = 0;
  for (const auto& entry : g_blocks) {
    const Block* const block = entry.load(std::memory_order_acquire);
    if (block == nullptr) break;
    n += block->size;
  }
  return n;
}

}  // namespace qv::shared::fs::detail
