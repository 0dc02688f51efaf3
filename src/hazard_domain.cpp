// Reader records, the fences and the reclamation of retired nodes; the
// protocol is described in hazard_domain.h.
#include "hazard_domain.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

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

long membarrier(int cmd) { return syscall(SYS_membarrier, cmd, 0, 0); }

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

unsigned claimed_reader_records() noexcept {
  unsigned n = 0;
  for (const ReaderRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next)
    n += r->claimed.load(std::memory_order_acquire) ? 1 : 0;
  return n;
}

bool asymmetric_fence_available() noexcept {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot see the ordering membarrier gives; use the
  // all-atomic mode, which it can check.
  return false;
#else
  static const bool available = [] {
    const long commands = membarrier(MEMBARRIER_CMD_QUERY);
    return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return available;
#endif
}

void HazardDomain::heavy_fence() const noexcept {
  if (!asymmetric_) return;  // every step is a seq_cst atomic: the total order suffices
  // Cannot fail once registered; if the kernel broke that promise, going on
  // without the barrier could free a node that a reader is walking.
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) std::abort();
}

bool HazardDomain::is_held(const HazardNode* node) const noexcept {
  for (const ReaderRecord* r = g_records.load(std::memory_order_acquire); r != nullptr;
       r = r->next)
    for (const auto& slot : r->slots)
      if (slot.load(std::memory_order_seq_cst) == node) return true;
  // Read after the slots: a deep guard pins before it clears its spare slot.
  return node->pins.load(std::memory_order_seq_cst) != 0;
}

void HazardDomain::retire(HazardNode* node) noexcept {
  if (node == nullptr) return;
  heavy_fence();
  if (!is_held(node)) {
    node->destroy(node);
    return;
  }
  HazardNode* head = retired_.load(std::memory_order_relaxed);
  do {
    node->next_retired = head;
  } while (!retired_.compare_exchange_weak(head, node, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
  request_reclaim();
}

void HazardDomain::request_reclaim() noexcept {
  if (reclaim_requests_.fetch_add(1, std::memory_order_acq_rel) != 0) return;  // the runner repeats
  std::uint32_t handled = 0;
  do {
    handled = reclaim_requests_.load(std::memory_order_acquire);
    reclaim_pass();
  } while (reclaim_requests_.fetch_sub(handled, std::memory_order_acq_rel) != handled);
}

void HazardDomain::reclaim_pass() noexcept {
  HazardNode* prev = nullptr;
  HazardNode* node = retired_.load(std::memory_order_acquire);
  while (node != nullptr) {
    HazardNode* const next = node->next_retired;
    if (is_held(node)) {
      prev = node;
    } else {
      unlink(prev, node);
      // May re-enter the registry; a nested request only raises the counter,
      // and `prev` stays valid because only this runner unlinks nodes.
      node->destroy(node);
    }
    node = next;
  }
}

void HazardDomain::unlink(HazardNode* prev, HazardNode* node) noexcept {
  if (prev == nullptr) {
    HazardNode* expected = node;
    if (retired_.compare_exchange_strong(expected, node->next_retired, std::memory_order_acq_rel))
      return;
    // Writers pushed in front of it; it now has a predecessor.
    prev = retired_.load(std::memory_order_acquire);
    while (prev->next_retired != node) prev = prev->next_retired;
  }
  prev->next_retired = node->next_retired;
}

const HazardNode* HazardDomain::pin(ReaderRecord& record) noexcept {
  std::atomic<const HazardNode*>& spare = record.slots[ReaderRecord::kSlots];
  const HazardNode* p = published_.load(std::memory_order_seq_cst);
  for (;;) {
    spare.store(p, std::memory_order_seq_cst);
    const HazardNode* q = published_.load(std::memory_order_seq_cst);
    if (q == p) break;
    p = q;
  }
  if (p != nullptr) p->pins.fetch_add(1, std::memory_order_seq_cst);
  spare.store(nullptr, std::memory_order_seq_cst);
  return p;
}

void HazardDomain::unpin(const HazardNode* node) noexcept {
  if (node != nullptr) node->pins.fetch_sub(1, std::memory_order_seq_cst);
  // The node may be gone from here on: only its address is compared.
  if (published_.load(std::memory_order_seq_cst) != node) request_reclaim();
}

}  // namespace qv::shared::fs::detail
