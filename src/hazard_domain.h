// Safe reclamation of immutable snapshots that readers walk without a lock.
//
// A HazardDomain holds one published pointer. Writers publish a new snapshot
// through it and retire the one it replaced; readers announce the snapshot
// they walk in a hazard slot of their own thread's record, a cache line that
// no other thread writes.
// A retired snapshot is destroyed by whoever sees it unused last: the writer
// at once when no reader holds it, otherwise the last reader on its way out.
// Nobody ever waits for a reader.
//
// The protocol, and why it is correct
// -----------------------------------
// Reader (Guard):  p = source; loop { slot = p; FENCE; q = source; if q == p break; p = q; }
//                  ... walk p ...
//                  slot = null; FENCE; if source != p: request a reclaim pass.
// Writer (retire): source = new (done by the caller); FENCE';
//                  if no slot holds old: destroy it now;
//                  else push old on the retired list; request a reclaim pass.
// Reclaim pass:    for each retired node that no slot holds: unlink it, destroy it.
//
// Each FENCE/FENCE' pair is a store-then-load on both sides (Dekker), so at
// least one side sees the other's store:
//  - Entry: if the reader's second load still saw the old snapshot, the
//    writer's scan sees the slot holding it, so the writer does not destroy
//    it; if the writer's scan missed the slot, the reader's load sees the
//    new snapshot and retries without touching the old one.
//  - Exit: if the reader's load still saw its snapshot as current, the
//    writer's scan sees the cleared slot and the writer destroys the
//    snapshot itself. Otherwise the reader requests a pass, which runs after
//    its slot was cleared. So a snapshot that the writer put on the retired
//    list, having seen it held, is freed by the pass that its last holder
//    requests on the way out, and nothing is left behind.
// A reader whose snapshot is still current requests nothing: a snapshot held
// for long by a blocked handler costs the other readers nothing.
// Passes never overlap: a request increments a counter and only the caller
// that raised it from zero runs passes, repeating them until no request came
// in during the last one. The runner is the only thread that unlinks nodes,
// so the list needs no lock (writers only push at its head), and a node is
// destroyed only after it is unlinked, by exactly one thread. A pass needs
// no FENCE' of its own: every node on the list was scanned after the
// writer's FENCE', so every slot that held it then is visible to all.
//
// FENCE is chosen once per domain. Where the kernel grants
// membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), FENCE' is that system call,
// which runs a full barrier on every thread of the process, and FENCE is only
// a compiler barrier: the reader's steady-state path has no fence and writes
// nothing but its own cache line. Elsewhere every step is a sequentially
// consistent atomic operation, whose single total order gives the same
// guarantee within the C++ memory model (that is also the mode used under
// ThreadSanitizer, which does not understand membarrier).
//
// Nesting. A thread's record has kSlots slots, one per nesting level of
// guards (a handler that sends a notification from inside a notification).
// Deeper levels protect their node by a count in the node itself (pins),
// taken while a spare slot covers the node; a node is unused when no slot
// holds it and its pin count is zero.
#ifndef QVFS_GLOBALS_SRC_HAZARD_DOMAIN_H
#define QVFS_GLOBALS_SRC_HAZARD_DOMAIN_H

#include <atomic>
#include <cstdint>

#include "reader_records.h"

namespace qv::shared::fs::detail {

// Something a HazardDomain protects and retires. The destroy function is
// called exactly once, with no lock held, on whichever thread finds the node
// unused last.
struct HazardNode {
  using DestroyFn = void (*)(HazardNode*) noexcept;

  explicit HazardNode(DestroyFn destroy_fn) noexcept : destroy(destroy_fn) {}

  mutable std::atomic<std::uint32_t> pins{0};  // guards nested deeper than a record has slots
  HazardNode* next_retired = nullptr;  // link in the retired list, owned by the domain
  const DestroyFn destroy;
};

// Whether membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) is registered for this
// process; asked once.
bool asymmetric_fence_available() noexcept;

class HazardDomain {
 public:
  // `asymmetric` selects the membarrier fence; it must only be true when
  // asymmetric_fence_available() is. Nothing is published at first.
  explicit HazardDomain(bool asymmetric) noexcept : asymmetric_(asymmetric) {}
  HazardDomain(const HazardDomain&) = delete;
  HazardDomain& operator=(const HazardDomain&) = delete;

  // Writers, which the caller serialises: the node published now, and
  // publishing another, which returns the one it replaced for retire().
  HazardNode* current() const noexcept { return published_.load(std::memory_order_relaxed); }
  [[nodiscard]] HazardNode* exchange(HazardNode* next) noexcept {
    return published_.exchange(next, std::memory_order_seq_cst);  // the writer's store half
  }

  // Hands over `node`, no longer published: destroys it now if no reader
  // holds it, otherwise leaves it to the last reader that does. Never waits.
  // Must be called with no lock held that a destroy function could need.
  // Null does nothing.
  void retire(HazardNode* node) noexcept;

  // Protects the node published when the guard begins, for the guard's
  // lifetime. Guards on one thread nest and end in reverse order (they are
  // scoped objects).
  class Guard {
   public:
    explicit Guard(HazardDomain& domain);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    const HazardNode* get() const noexcept { return node_; }

   private:
    HazardDomain& domain_;
    ReaderRecord* record_;
    const HazardNode* node_;
    bool pinned_ = false;        // deeper than the record's slots
    bool for_one_guard_ = false; // the record is released with this guard
  };

 private:
  bool is_held(const HazardNode* node) const noexcept;
  void heavy_fence() const noexcept;
  void request_reclaim() noexcept;
  void reclaim_pass() noexcept;
  void unlink(HazardNode* prev, HazardNode* node) noexcept;
  const HazardNode* pin(ReaderRecord& record) noexcept;
  void unpin(const HazardNode* node) noexcept;

  const bool asymmetric_;
  std::atomic<HazardNode*> published_{nullptr};
  std::atomic<HazardNode*> retired_{nullptr};
  std::atomic<std::uint32_t> reclaim_requests_{0};
};

inline HazardDomain::Guard::Guard(HazardDomain& domain)
    : domain_(domain), record_(t_reader_record) {
  if (record_ == nullptr) [[unlikely]] record_ = claim_reader_record(for_one_guard_);
  const unsigned depth = record_->depth;
  if (depth >= ReaderRecord::kSlots) [[unlikely]] {
    node_ = domain.pin(*record_);
    pinned_ = true;
    return;
  }
  std::atomic<const HazardNode*>& slot = record_->slots[depth];
  const std::atomic<HazardNode*>& source = domain.published_;
  const HazardNode* p = source.load(std::memory_order_relaxed);
  if (domain.asymmetric_) [[likely]] {
    for (;;) {
      slot.store(p, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the writer's membarrier does the rest
      const HazardNode* q = source.load(std::memory_order_acquire);
      if (q == p) break;
      p = q;
    }
  } else {
    for (;;) {
      slot.store(p, std::memory_order_seq_cst);
      const HazardNode* q = source.load(std::memory_order_seq_cst);
      if (q == p) break;
      p = q;
    }
  }
  node_ = p;
  record_->depth = depth + 1;
}

inline HazardDomain::Guard::~Guard() {
  if (pinned_) [[unlikely]] {
    domain_.unpin(node_);
  } else {
    const unsigned depth = --record_->depth;
    std::atomic<const HazardNode*>& slot = record_->slots[depth];
    const HazardNode* now;
    if (domain_.asymmetric_) [[likely]] {
      slot.store(nullptr, std::memory_order_release);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      now = domain_.published_.load(std::memory_order_relaxed);
    } else {
      slot.store(nullptr, std::memory_order_seq_cst);
      now = domain_.published_.load(std::memory_order_seq_cst);
    }
    // Replaced while we walked it: it may be retired, and we may be its last holder.
    if (now != node_) [[unlikely]] domain_.request_reclaim();
  }
  if (for_one_guard_) [[unlikely]] release_reader_record(record_);
}

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_HAZARD_DOMAIN_H
