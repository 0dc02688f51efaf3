// Per-thread reader records: their storage, claim and release.
#include "reader_records.h"

namespace qv::shared::fs::detail {

constinit thread_local ReaderRecord* t_reader_record __attribute__((tls_model("initial-exec"))) =
    nullptr;

namespace {

// Records for the first threads come from static storage, so that most
// processes never allocate one; further threads get one from the heap.
// Records are never freed: a thread may still be inside a notification while
// the process exits, and a freed record would be a dangling slot.
constexpr unsigned kPooledRecords = 64;
constinit ReaderRecord g_record_pool[kPooledRecords];
constinit std::atomic<unsigned> g_pool_used{0};
// Every record handed out, newest first; grows only, so scans need no lock.
constinit std::atomic<ReaderRecord*> g_records{nullptr};

ReaderRecord* claim_free_or_new() {
  for (ReaderRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->claimed.load(std::memory_order_relaxed) &&
        r->claimed.compare_exchange_strong(expected, true, std::memory_order_acquire))
      return r;
  }
  const unsigned index = g_pool_used.fetch_add(1, std::memory_order_relaxed);
  ReaderRecord* r = index < kPooledRecords ? &g_record_pool[index] : new ReaderRecord;
  r->claimed.store(true, std::memory_order_relaxed);
  ReaderRecord* head = g_records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release,
                                            std::memory_order_relaxed));
  return r;
}

// Set once the thread's record has been given back at thread exit. A plain
// flag of its own: the releaser's members are dead once it is destroyed (and
// the compiler drops stores a destructor makes to them).
constinit thread_local bool t_record_released = false;

// Gives the thread's record back when the thread ends. Constructed on the
// thread's first guard (that is what registers the destructor), so threads
// that never notify cost nothing.
struct RecordReleaser {
  ReaderRecord* record = nullptr;

  ~RecordReleaser() {
    if (record != nullptr) {
      t_reader_record = nullptr;
      release_reader_record(record);
    }
    t_record_released = true;
  }
};
thread_local RecordReleaser t_releaser;

}  // namespace

ReaderRecord* claim_reader_record(bool& for_one_guard) {
  ReaderRecord* record = claim_free_or_new();
  if (t_record_released) {
    for_one_guard = true;  // t_releaser is gone; nothing would give it back
  } else {
    t_releaser.record = record;
    t_reader_record = record;
  }
  return record;
}

void release_reader_record(ReaderRecord* record) noexcept {
  record->claimed.store(false, std::memory_order_release);
}

bool any_slot_holds(const HazardNode* node) noexcept {
  for (const ReaderRecord* r = g_records.load(std::memory_order_acquire); r != nullptr;
       r = r->next)
    for (const auto& slot : r->slots)
      if (slot.load(std::memory_order_seq_cst) == node) return true;
  return false;
}

unsigned claimed_reader_records() noexcept {
  unsigned n = 0;
  for (const ReaderRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next)
    n += r->claimed.load(std::memory_order_acquire) ? 1 : 0;
  return n;
}

}  // namespace qv::shared::fs::detail
