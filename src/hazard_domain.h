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
// Reader (Guard):  take the level (depth += 1); p = source;
//                  loop { slot = p; FENCE; q = source; if q == p break; p = q; }
//                  if it retried: request a pass;
//                  ... walk p ...
//                  slot = null; FENCE; n = source; give the level back;
//                  if n != p: request a pass.
// Writer (retire): source = new (done by the caller);
//                  take the parked node, if any, as well;
//                  FENCE', unless no record but this thread's own is taken;
//                  for old (and the parked node): if no slot holds it,
//                  destroy it now, else push it on the retired list;
//                  if one was pushed: request a pass.
// Writer (retire_later): source = new (done by the caller);
//                  park old; retire the node it displaced, if any.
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
//  - No other record: a writer that, after its publication and a seq_cst
//    fence, finds every record free but its own thread's (the taken
//    bitmaps) skips FENCE'. Its own slots are its own program order.
//    Another thread's claim sets its bit by an RMW and then runs a seq_cst
//    fence, before its first slot store. The two fences are ordered in the
//    single total order: if the writer's comes first, the claimer's reload
//    of the published pointer sees the new snapshot or a later one, so it
//    never walks the old one (a slot of its that still shows it is only a
//    retried guard's, as in the entry above); if the claimer's comes first,
//    the writer's bitmap load sees the bit, and the writer fences. A record
//    given back was cleared by a seq_cst RMW after its slots were; the
//    writer's load that reads the clear is ordered after them. This is the
//    C++ memory model's own argument, checked by Relacy (the `unclaimed`
//    scenario) and by the records' model.
//  - Parking: the FENCE' that covers a parked node is the one of the retire
//    that takes it, which comes after the node's unpublication (the park's
//    exchange and the take are one variable's modifications, and the take
//    reads the park's), so the Dekker argument above holds for it with
//    that writer's FENCE' and scan. Until then nobody scans it: readers'
//    passes find it on no list. A parked node is a writer's until taken.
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
// is destroyed before retire() returns, a parked node before the retire()
// that takes it returns (a guard that retried and has not made its request
// yet still counts as holding what it first announced). A node held by
// readers is destroyed by the last of them before the call that let it go
// returns (the guard's destructor, or for a guard that
// retried, its constructor), except when another thread has the node in
// hand at the moment of release (the exit's load of the published pointer,
// or the retried guard's failed re-read) or still when that call returns: a
// pass between its exchange and the end of its rounds (a scan of the
// records, no handler code), a pass that found it free and has not
// destroyed it yet, or the writer that replaced it, between its publication
// and its push, parked or not (if its scan finds the node free, it destroys
// it itself before the retire() that scanned it returns). That thread then
// destroys it when its rounds end, without waiting for any other thread
// (nodes it found free in a later round first, then those of earlier
// rounds, one destroy function after another).
// Also excepted: what is released while the releasing thread is inside a
// LibrarySection (see Signals) is destroyed when that section ends.
// A reader whose snapshot is still current requests nothing: a snapshot held
// for long by a blocked handler costs the other readers nothing.
//
// The two fence modes, and the argument as it holds on every architecture:
//  - Asymmetric (where the kernel grants membarrier(MEMBARRIER_CMD_PRIVATE_
//    EXPEDITED)): FENCE' is that system call and FENCE only a compiler
//    barrier, so the reader's steady-state path has no fence and writes
//    nothing but its own cache line. The argument reads membarrier as the
//    heavy half of an asymmetric fence pair (as folly's asymmetric barriers
//    and liburcu's membarrier flavour state it): every thread of the process
//    executes a full memory barrier at some point between the call's start
//    and its return, so each reader's store and load either both precede
//    that point or both follow it in the reader's order, and the pair
//    (compiler barrier, membarrier) orders like two seq_cst fences. The C++
//    memory model has no such fence; this part is checked by the Spin model
//    (verify/), not by a C++ checker.
//  - Fenced: every step is a sequentially consistent atomic operation, and
//    the single total order of those operations gives the Dekker argument
//    within the C++ memory model. A domain starts in it where membarrier is
//    refused at load, and under ThreadSanitizer, which does not understand
//    membarrier.
// The entry's slot store is a release store in both modes: a writer whose
// scan reads a later announcement in the same slot (the reader's next guard)
// is then ordered after this guard's walk, since C++20 release sequences no
// longer carry a plain store of the same thread.
// Degrading. Should membarrier be refused after the domain chose it (a
// seccomp filter installed later), FENCE' falls back to changing the
// protection of a private page, which makes the kernel interrupt every CPU
// running the process's threads (x86 only). Where that fails too, or on
// other architectures, the domain switches to the fenced mode for good: the
// published pointer carries a tag bit from then on (readers that load a
// tagged value take the fenced path for it). A node published after the
// switch was only ever read tagged, and is reclaimed without a barrier; one
// published before it (the one being retired when the fence failed, the one
// published at the switch, and any other writer's in transit then) may still
// be announced unseen by an unfenced reader, and is kept for ever.
//
// Signals. A signal handler that notifies on a thread interrupted anywhere
// in here nests like a guard: a guard takes its level before it writes the
// level's slot and frees the slot before it gives the level back; a deep
// guard takes the spare slot with a CAS and, finding it taken by the guard it
// interrupted, shares that announcement if it is of the node published now,
// or protects nothing (its walk sees an empty list). Destroy functions, and
// the library's allocations, run inside a LibrarySection (reader_records.h);
// what a notification finds free while its thread is inside one (a signal
// handler's, or a destroy function's own) is pushed back and destroyed by a
// pass that this thread runs when the section ends, before the outer call
// returns. A destroy function that runs the host's code with nothing of the
// library's in hand (the list's, dropping handlers' references) sets its
// section aside around it (HostCodeInRelease): a notification made there
// destroys in place, as it would anywhere else in the host's code.
//
// Nesting. A thread's record has kSlots slots, one per nesting level of
// guards (a handler that sends a notification from inside a notification).
// Deeper levels protect their node by a count in the node itself (pins),
// taken while a spare slot covers the node; a node is unused when no slot
// holds it and its pin count is zero (the scan reads the pins after the
// slots, since a deep guard pins before it clears its spare slot).
//
// The checks. verify/hazard.pml holds this protocol as a Promela model for
// the Spin model checker, in both fence modes (sequentially consistent
// interleaving, and x86-TSO with per-thread store buffers for the membarrier
// mode), with nesting, address reuse, null publication, walks in turn,
// parking and destroy functions that re-enter. It checks that no node is
// read or destroyed after its destruction or destroyed twice, that nothing is left
// retired when every thread has finished, the promptness above (at the
// moment of release and at the call's return), and that writers finish
// whatever the readers do. verify/records.pml models the reader records
// (reader_records.h). verify/relacy/ builds this very code against Relacy's
// atomics and checks the all-atomic mode under the C++ memory model (the
// membarrier mode is outside that model). Seeded mutants of each step
// (verify/mutants/) must each be rejected by one of them; the records' model
// holds the take-back of ended threads' records too. The fallbacks are
// checked apart: Relacy runs the switch to the fenced mode (membarrier and
// the page barrier refused), with a node parked and one in transit; a test
// runs the page-protection barrier itself on the machine. The deferral of
// releases inside a LibrarySection is Relacy's (reentry) and not the
// model's, which destroys in place. Not modelled: signals and fork. Change
// this comment, the code and the models together.
#ifndef QVFS_GLOBALS_SRC_HAZARD_DOMAIN_H
#define QVFS_GLOBALS_SRC_HAZARD_DOMAIN_H

#include <cstdint>

#include "probes.h"
#include "reader_records.h"

namespace qv::shared::fs::detail {

// Something a HazardDomain protects and retires. The destroy function is
// called exactly once, with no lock held, on whichever thread finds the node
// unused last. Nodes are aligned to 16 bytes on every architecture: the low
// bit of a published pointer is the domain's fenced-mode tag, and a guard
// keeps its own state in the next three.
struct alignas(16) HazardNode {
  using DestroyFn = void (*)(HazardNode*) noexcept;

  explicit HazardNode(DestroyFn destroy_fn) noexcept : destroy(destroy_fn) {}

  mutable Atomic<std::uint32_t> pins{0};  // guards nested deeper than a record has slots
  // Set by the writer that publishes the node: every reader read it tagged
  // (the fenced mode), so its retire needs no barrier. Writers only.
  Plain<bool> fenced_readers = false;
  Plain<HazardNode*> next_retired = nullptr;  // link in the retired list, owned by the domain
  const DestroyFn destroy;
};

// Whether membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) is registered for this
// process; asked once.
bool asymmetric_fence_available() noexcept;

// The barrier of last resort on its own (what FENCE' falls back to once
// membarrier is refused), for its test: false where there is none or it
// failed.
bool run_page_protection_barrier() noexcept;

// fork(): the barrier of last resort has a lock of its own. Called by the
// registry's fork handlers on the forking thread, around fork().
void prepare_fences_for_fork() noexcept;
void fences_after_fork() noexcept;

class HazardDomain {
  // The published value's tag: the domain is in the fenced mode.
  static constexpr std::uintptr_t kFenced = 1;

 public:
  // `asymmetric` selects the membarrier fence; it must only be true when
  // asymmetric_fence_available() is. Nothing is published at first.
  explicit HazardDomain(bool asymmetric) noexcept
      : published_(asymmetric ? 0 : kFenced) {}
  HazardDomain(const HazardDomain&) = delete;
  HazardDomain& operator=(const HazardDomain&) = delete;

  // Writers, which the caller serialises: the node published now, and
  // publishing another, which returns the one it replaced for retire().
  // Between the two the replaced node is in transit: a forked child, whose
  // copy of the writer never retires it, retires it itself (release_in_child).
  HazardNode* current() const noexcept {
    return untag(published_.load(std::memory_order_relaxed));
  }
  [[nodiscard]] HazardNode* exchange(HazardNode* next) noexcept;

  // Hands over `node`, no longer published: destroys it before returning if
  // no reader holds it, otherwise leaves it to the last reader that does.
  // Never waits. Must be called with no lock held that a destroy function
  // could need. Null retires only the parked node, if there is one.
  void retire(HazardNode* node) noexcept;
  // Like retire(), for a node whose destruction may wait: one that holds
  // nothing the published node does not. It is parked until the next
  // retire(), whose barrier and scan then cover it too, or until another
  // node is parked, which retires it. At most one node is parked at a time.
  void retire_later(HazardNode* node) noexcept { retire_unparked(park(node)); }
  // retire_later() in two steps, for a caller that decides to park under a
  // lock of its own: park() returns the node it displaced, which the caller
  // then hands to retire_unparked() with that lock released.
  [[nodiscard]] HazardNode* park(HazardNode* node) noexcept;
  void retire_unparked(HazardNode* node) noexcept { retire_both(node, nullptr); }
  // In the child of fork(), once the records of the parent's other threads
  // are forgotten: takes over the nodes that were in transit (their writers
  // do not exist here), then runs a pass.
  void release_in_child() noexcept {
    release_in_child([](const auto&) {});
  }
  // The same, for an owner that keeps every node it published and that is
  // not destroyed yet: `for_each_kept(take)` calls take(node) for each. In
  // the child no other thread exists, so a node that is neither published
  // nor retired nor in transit was in the hands of a thread that is gone (a
  // pass between its exchange and its destroy functions, a release not yet
  // begun): it is retired here, and the pass destroys it unless the forking
  // thread's own guards hold it. Not when the forking thread itself had
  // nodes in hand at the fork (it forked from a destroy function, or from a
  // signal handler inside a retire or a pass): which of them are its own is
  // not known, and the child then keeps them all.
  template <typename ForEachKept>
  void release_in_child(const ForEachKept& for_each_kept) noexcept;


  // Protects the node published when the guard begins, for the guard's
  // lifetime. Guards on one thread nest and end in reverse order (they are
  // scoped objects). A guard opened by a signal handler that interrupted
  // this thread's own guard, pin or claim protects its own node like any
  // other; if it cannot have a record without allocating in a place where
  // that is unsafe, it protects nothing and get() is null (the refused case
  // of reader_records.h).
  class Guard {
   public:
    // Inlined into each notification: a call would spill the guard's state
    // to the stack and back.
    [[gnu::always_inline]] explicit Guard(HazardDomain& domain);
    [[gnu::always_inline]] ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    const HazardNode* get() const noexcept {
      return reinterpret_cast<const HazardNode*>(raw_ & ~kStateBits);
    }

   private:
    // What the destructor must do besides the common case (a slot of the
    // record, the published value fenceless, the thread's own record), kept
    // in the low bits of the value walked: one test on the way out, and no
    // word of its own to keep across the handlers' calls.
    enum State : std::uintptr_t {
      kFencedSlot = kFenced,  // a slot of the record, sequentially consistent (the tag itself)
      kPinned = 2,            // deeper than the record's slots: a pin in the node
      kRefused = 4,           // no record could be had: nothing is protected
      kOneGuard = 8,          // the record is released with this guard
    };
    static constexpr std::uintptr_t kStateBits = kFencedSlot | kPinned | kRefused | kOneGuard;
    static_assert(kStateBits < alignof(HazardNode), "the state fits below a node's address");
    // The entry once the record is known; the exit from a slot of the
    // record in the fenceless mode; the destructor's other cases, out of line.
    [[gnu::always_inline]] void enter(HazardDomain& domain, ReaderRecord* record,
                                      std::uintptr_t state) noexcept;
    // The entry of a thread's first guard, which claims its record.
    void enter_claiming(HazardDomain& domain);
    [[gnu::always_inline]] void leave_plain_slot(std::uintptr_t walked) noexcept;
    void exit_uncommon() noexcept;

    HazardDomain& domain_;
    ReaderRecord* record_;
    std::uintptr_t raw_;  // the published value walked, tag included, and the State bits
  };

 private:
  static HazardNode* untag(std::uintptr_t raw) noexcept {
    return reinterpret_cast<HazardNode*>(raw & ~kFenced);
  }

  bool is_held(const HazardNode* node) const noexcept;
  // The child's part of release_in_child(): the nodes in transit retired,
  // and whether this thread had nodes in hand when it forked.
  void retire_transit_in_child() noexcept;
  static bool had_nodes_in_hand() noexcept;
  bool on_retired_list(const HazardNode* node) const noexcept;
  // retire() of two nodes (either may be null) under one barrier.
  void retire_both(HazardNode* first, HazardNode* second) noexcept;
  // FENCE', for a node that unfenced readers may have read. False when no
  // barrier could be had.
  bool heavy_fence() const noexcept;
  // What a retire needs before it scans such a node: FENCE', unless no
  // other thread has a record taken (a seq_cst fence, then the bitmaps).
  bool fence_before_scan() const noexcept;
  // From now on readers and writers are sequentially consistent.
  void switch_to_fenced() noexcept;
  void push_retired(HazardNode* first, HazardNode* last) noexcept;
  // A guard's announcement in `slot`, out of line: the fenced mode's, or
  // the fenceless one's once its first try found the snapshot replaced.
  // Announces `p` and confirms it, again until the published value stays;
  // returns the value confirmed. `retried`: a value was announced before
  // and dropped, and a pass is requested for it.
  std::uintptr_t announce(Atomic<std::uintptr_t>& slot, std::uintptr_t p, bool retried) noexcept;
  void request_reclaim() noexcept;
  // Destroys the chain through next_retired, or hands it to a later pass of
  // this thread where a release must not run now (reader_records.h).
  void destroy_chain(HazardNode* first) noexcept;
  // A pin past the record's slots; false (nothing pinned) when a signal
  // handler interrupted this thread's own pin and the node has changed since.
  bool pin(ReaderRecord& record, std::uintptr_t& raw) noexcept;
  void unpin(std::uintptr_t raw) noexcept;

  // What every guard reads, on a line that only the publication itself
  // writes, between two lines that nothing writes (what the domain's owner
  // puts before it, a lock for one, and the writer's bookkeeping after it
  // stay a line away): each change then costs a reader one miss, and a
  // store next to the line costs it nothing (see HandlerList's slots_offset).
  [[maybe_unused]] alignas(64) const unsigned char untouched_before_[64] = {};
  alignas(64) Atomic<std::uintptr_t> published_;  // the node, tagged kFenced in fenced mode
  [[maybe_unused]] alignas(64) const unsigned char untouched_after_[64] = {};
  // Nodes exchanged and not yet handed to the scan (retire). Untracked when
  // more writers than this are between the two at once.
  static constexpr unsigned kTransit = 16;
  alignas(64) Atomic<HazardNode*> transit_[kTransit] = {};
  void end_transit(const HazardNode* node) noexcept;
  Atomic<HazardNode*> parked_{nullptr};  // retire_later()'s node, not yet scanned
  // What passes write, on a line of its own.
  alignas(64) Atomic<HazardNode*> retired_{nullptr};  // nodes retired while held; a stack
  Atomic<std::uint64_t> reclaim_epoch_{0};            // raised by every request for a pass
};

template <typename ForEachKept>
void HazardDomain::release_in_child(const ForEachKept& for_each_kept) noexcept {
  retire_transit_in_child();
  if (!had_nodes_in_hand()) {
    for_each_kept([this](HazardNode* node) {
      if (node != current() && !on_retired_list(node)) push_retired(node, node);
    });
  }
  request_reclaim();
}

inline HazardDomain::Guard::Guard(HazardDomain& domain)
    : domain_(domain), record_(t_reader_record.load(std::memory_order_relaxed)) {
  // A thread's first guard, out of line: the common path then has no state
  // to carry, and no register to keep it in.
  if (record_ == nullptr) [[unlikely]] {
    enter_claiming(domain);
    return;
  }
  enter(domain, record_, 0);
}

// The domain, the record, the node and the state are kept in locals: the
// atomic stores below would otherwise make the compiler read the guard's own
// fields back.
inline void HazardDomain::Guard::enter(HazardDomain& domain, ReaderRecord* record,
                                       std::uintptr_t state) noexcept {
  // The level is taken before its slot is written, so that a guard opened by
  // a signal handler on this thread in between takes the next one.
  const unsigned depth = t_guard_depth.load(std::memory_order_relaxed);
  t_guard_depth.store(depth + 1, std::memory_order_relaxed);
  compiler_fence();
  if (depth >= ReaderRecord::kSlots) [[unlikely]] {
    std::uintptr_t pinned = 0;
    if (domain.pin(*record, pinned)) {
      raw_ = pinned | state | kPinned;
      return;
    }
    compiler_fence();
    t_guard_depth.store(depth, std::memory_order_relaxed);
    QVFS_PROBE1(notification_refused, probe::kPinInterrupted);
    raw_ = state | kRefused;
    return;
  }
  Atomic<std::uintptr_t>& slot = record->slots[depth];
  const Atomic<std::uintptr_t>& source = domain.published_;
  std::uintptr_t p = source.load(std::memory_order_relaxed);
  if ((p & kFenced) == 0) [[likely]] {
    // Release, so that a writer whose scan reads a later announcement in
    // this slot is ordered after this thread's earlier walks; the writer's
    // membarrier orders the store before the load.
    slot.store(p, std::memory_order_release);
    compiler_fence();
    const std::uintptr_t q = source.load(std::memory_order_acquire);
    if (q != p) [[unlikely]] p = domain.announce(slot, q, true);
  } else {
    p = domain.announce(slot, p, false);
  }
  QVFS_TEST_POINT(kEntryAnnounced);
  raw_ = p | state;  // a tagged value has kFencedSlot already
}

inline void HazardDomain::Guard::leave_plain_slot(std::uintptr_t walked) noexcept {
  ReaderRecord* const record = record_;
  const unsigned depth = t_guard_depth.load(std::memory_order_relaxed) - 1;
  record->slots[depth].store(0, std::memory_order_release);
  compiler_fence();
  const std::uintptr_t now = domain_.published_.load(std::memory_order_relaxed);
  // The slot is free before the level is given back (a signal handler's
  // guard in between takes this level, not the one below).
  compiler_fence();
  QVFS_TEST_POINT(kExitSlotCleared);
  t_guard_depth.store(depth, std::memory_order_relaxed);
  // Replaced while we walked it: it may be retired, and we may be its last holder.
  if (now != walked) [[unlikely]] domain_.request_reclaim();
}

inline HazardDomain::Guard::~Guard() {
  // Tested on the low byte, so that the compiler tests it in place.
  if ((static_cast<unsigned char>(raw_) & kStateBits) == 0) [[likely]] {
    leave_plain_slot(raw_);
  } else {
    exit_uncommon();
  }
}

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_HAZARD_DOMAIN_H
