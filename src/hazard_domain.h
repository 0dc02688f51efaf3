// Safe reclamation of immutable snapshots that readers walk without a lock.
//
// A HazardDomain holds one published pointer. Writers publish a new snapshot
// through it and retire the one it replaced; readers announce the snapshot
// they walk in a hazard slot of their own thread's record, a cache line that
// no other thread writes (reader_records.h).
// A retired snapshot is destroyed by whoever sees it unused last: the writer
// before retire() returns when no reader holds it, otherwise the last reader
// on its way out. Nobody ever waits for a reader, and no release waits behind
// another thread's destroy function.
//
// The protocol, and why it is correct
// -----------------------------------
// Reader (Guard):  p = source; loop { slot = p; FENCE; q = source; if q == p break; p = q; }
//                  if it retried: request a pass;
//                  ... walk p ...
//                  slot = null; FENCE; if source != p: request a pass.
// Writer (retire): source = new (done by the caller); FENCE';
//                  if no slot holds old: destroy it now;
//                  else push old on the retired list; request a pass.
// Pass (request):  epoch += 1;
//                  do { e = epoch; take the whole retired list in hand;
//                       keep aside what no slot holds, push the rest back;
//                  } while (epoch != e);
//                  destroy what was kept aside.
//
// Each FENCE/FENCE' pair is a store-then-load on both sides (Dekker), so at
// least one side sees the other's store:
//  - Entry: if the reader's second load still saw the old snapshot, the
//    writer's scan sees the slot holding it, so the writer does not destroy
//    it; if the writer's scan missed the slot, the reader's load sees the
//    new snapshot and retries without touching the old one. A reader that
//    retried has dropped from its slot a snapshot that a writer may have
//    seen there and pushed; it requests a pass so that the snapshot does not
//    stay on the list with nobody left to ask for it.
//  - Exit: if the reader's load still saw its snapshot as current, the
//    writer's scan sees the cleared slot and the writer destroys the
//    snapshot itself. Otherwise the reader requests a pass, which runs after
//    its slot was cleared.
// Passes run on many threads at once and never wait for each other. Taking
// the list in hand is one exchange, so each node is in the hands of exactly
// one pass, and is destroyed once, by the pass that found it free. A pass
// that pushes back a node it saw held re-reads the epoch: the holder's
// release (slot cleared, then its request's increment, a locked operation)
// came after the pass's scan and so after the pass read `e`, and the pass
// repeats; a pass that read `e` after that increment sees the cleared slot.
// So nothing is left behind. Destroy functions run after the pass's last
// round, with nothing in hand: they may re-enter the registry, and no other
// thread's release waits for them.
// What holds for promptness: a node that no reader holds when it is retired
// is destroyed before retire() returns (a guard that retried and has not
// made its request yet still counts as holding what it first announced). A
// node held by readers is destroyed by the last of them before the call
// that let it go returns (the guard's destructor, or for a guard that
// retried, its constructor), except when at that moment another thread has
// the node in hand: a pass between its exchange and the end of its rounds
// (a scan of the records, no handler code), or a pass that found it free
// and has not destroyed it yet, or the writer between its scan and its
// push. That thread then destroys it when its rounds end, without waiting
// for any other thread (nodes it found free in a later round first, then
// those of earlier rounds, one destroy function after another).
// A reader whose snapshot is still current requests nothing: a snapshot held
// for long by a blocked handler costs the other readers nothing.
//
// FENCE is chosen once per domain. Where the kernel grants
// membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), FENCE' is that system call,
// which runs a full barrier on every thread of the process, and FENCE is only
// a compiler barrier: the reader's steady-state path has no fence and writes
// nothing but its own cache line. Elsewhere every step is a sequentially
// consistent atomic operation, whose single total order gives the same
// guarantee within the C++ memory model (that is also the mode used under
// ThreadSanitizer, which does not understand membarrier). Should membarrier
// be refused after the domain chose it (a seccomp filter installed later),
// FENCE' falls back to changing the protection of a private page, which
// makes the kernel interrupt every CPU running the process's threads (x86-64
// only); where that fails too, a retired node is kept for ever rather than
// destroyed without the fence.
//
// Nesting. A thread's record has kSlots slots, one per nesting level of
// guards (a handler that sends a notification from inside a notification).
// Deeper levels protect their node by a count in the node itself (pins),
// taken while a spare slot covers the node; a node is unused when no slot
// holds it and its pin count is zero (the scan reads the pins after the
// slots, since a deep guard pins before it clears its spare slot).
//
// The model. verify/ holds this protocol as a Promela model for the Spin
// model checker, in both fence modes (sequentially consistent interleaving,
// and x86-TSO with per-thread store buffers for the membarrier mode), with
// nesting, address reuse and destroy functions that re-enter. It checks that
// no node is read or destroyed after its destruction or destroyed twice, that
// nothing is left retired when every thread has finished, the promptness
// above, and that writers finish whatever the readers do; seeded mutants of
// each step above must fail it. Change this comment, the code and the model
// together.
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

  // Hands over `node`, no longer published: destroys it before returning if
  // no reader holds it, otherwise leaves it to the last reader that does.
  // Never waits. Must be called with no lock held that a destroy function
  // could need. Null does nothing.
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
  // FENCE'. False when no barrier could be had: the caller must then keep
  // the node for ever.
  bool heavy_fence() const noexcept;
  void push_retired(HazardNode* first, HazardNode* last) noexcept;
  void request_reclaim() noexcept;
  const HazardNode* pin(ReaderRecord& record) noexcept;
  void unpin(const HazardNode* node) noexcept;

  const bool asymmetric_;
  std::atomic<HazardNode*> published_{nullptr};
  std::atomic<HazardNode*> retired_{nullptr};     // nodes retired while held; a stack
  std::atomic<std::uint64_t> reclaim_epoch_{0};   // raised by every request for a pass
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
  bool retried = false;
  if (domain.asymmetric_) [[likely]] {
    for (;;) {
      slot.store(p, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the writer's membarrier does the rest
      const HazardNode* q = source.load(std::memory_order_acquire);
      if (q == p) break;
      p = q;
      retried = true;
    }
  } else {
    for (;;) {
      slot.store(p, std::memory_order_seq_cst);
      const HazardNode* q = source.load(std::memory_order_seq_cst);
      if (q == p) break;
      p = q;
      retried = true;
    }
  }
  node_ = p;
  record_->depth = depth + 1;
  // The snapshot first announced may have been seen here and pushed by a
  // writer; nobody else would ask for its release.
  if (retried) [[unlikely]] domain.request_reclaim();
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
