// The fences and the reclamation of retired nodes; the protocol is
// described in hazard_domain.h.
#include "hazard_domain.h"

#include <linux/membarrier.h>
#include <cerrno>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "no_destructor.h"
#include "owned_lock.h"
#include "probes.h"

namespace qv::shared::fs::detail {

namespace {

long membarrier(int cmd) { return syscall(SYS_membarrier, cmd, 0, 0); }

// For the release_pass probe.
[[maybe_unused]] std::intptr_t chain_length(const HazardNode* first) noexcept {
  std::intptr_t n = 0;
  for (; first != nullptr; first = first->next_retired) ++n;
  return n;
}

// Set once membarrier has been refused after registration; from then on the
// page-protection barrier stands in for it, where there is one.
constinit Atomic<bool> g_membarrier_refused{false};

// Retires, passes and destroy chains open on this thread: while one is, the
// thread holds nodes that no list shows (see release_in_child).
QVFS_THREAD_LOCAL ThreadLocal<Atomic<unsigned>> t_nodes_in_hand{0};

class NodesInHand {
 public:
  NodesInHand() noexcept {
    t_nodes_in_hand.store(t_nodes_in_hand.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    compiler_fence();
  }
  ~NodesInHand() {
    compiler_fence();
    t_nodes_in_hand.store(t_nodes_in_hand.load(std::memory_order_relaxed) - 1,
                          std::memory_order_relaxed);
  }
  NodesInHand(const NodesInHand&) = delete;
  NodesInHand& operator=(const NodesInHand&) = delete;
};

// Set on the forking thread while fork() runs: it holds the barrier's lock
// then, and another library's fork handler that changes the registry on this
// thread must not take it again.
QVFS_THREAD_LOCAL ThreadLocal<Atomic<bool>> t_holds_barrier_for_fork{false};
// Whether the fork's prepare handler took it (not when the run it
// interrupted on this thread holds it).
QVFS_THREAD_LOCAL ThreadLocal<Atomic<bool>> t_barrier_locked_for_fork{false};

#if defined(__x86_64__) || defined(__i386__)
// The barrier of last resort on x86. Taking a permission away from a page
// that the process has touched makes the kernel shoot down that page's TLB
// entries on every CPU that runs one of the process's threads, by an
// interrupt, which drains that CPU's store buffer: the effect of membarrier,
// at the price of two system calls and a lock. Not on architectures that
// invalidate TLBs by broadcast without interrupting (arm64, ppc64el, s390x):
// there the domain falls back to its fenced mode instead.
class PageProtectionBarrier {
 public:
  bool run() noexcept {
    const bool locked_for_fork = t_holds_barrier_for_fork.load(std::memory_order_relaxed);
    // Inside a fork from a signal handler that interrupted a run on this
    // thread: that run is half done, and no barrier is to be had here.
    if (locked_for_fork && !t_barrier_locked_for_fork.load(std::memory_order_relaxed)) return false;
    if (!locked_for_fork) mutex_.lock();  // the page's protection is one state
    const bool ok = run_locked();
    if (!locked_for_fork) mutex_.unlock();
    return ok;
  }
  // For fork(): false when this thread holds the lock already, in the run
  // that a signal handler which forks interrupted (that run releases it).
  bool lock() noexcept {
    if (mutex_.held_by_this_thread()) return false;
    mutex_.lock();
    return true;
  }
  void unlock() noexcept { mutex_.unlock(); }

 private:
  bool run_locked() noexcept {
    void* page = page_.load(std::memory_order_relaxed);
    if (page == nullptr) {
      page = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) return false;
      page_.store(page, std::memory_order_relaxed);
    }
    if (::mprotect(page, kPage, PROT_READ | PROT_WRITE) != 0) return false;
    *static_cast<volatile char*>(page) = 0;  // present in this CPU's TLB, so that it is shot down
    return ::mprotect(page, kPage, PROT_READ) == 0;
  }

  static constexpr std::size_t kPage = 4096;
  OwnedLock mutex_;
  Atomic<void*> page_{nullptr};
};
#else
class PageProtectionBarrier {
 public:
  bool run() noexcept { return false; }
  bool lock() noexcept { return false; }
  void unlock() noexcept {}
};
#endif

// A writer may retire during static destruction.
PageProtectionBarrier& page_protection_barrier() noexcept {
  static NoDestructor<PageProtectionBarrier> barrier;
  return *barrier;
}

}  // namespace

bool run_page_protection_barrier() noexcept { return page_protection_barrier().run(); }

void prepare_fences_for_fork() noexcept {
  const bool locked = page_protection_barrier().lock();
  t_barrier_locked_for_fork.store(locked, std::memory_order_relaxed);
  t_holds_barrier_for_fork.store(true, std::memory_order_relaxed);
}

void fences_after_fork() noexcept {
  t_holds_barrier_for_fork.store(false, std::memory_order_relaxed);
  // Held by this thread, on both sides; or by the run it interrupted.
  if (t_barrier_locked_for_fork.load(std::memory_order_relaxed)) page_protection_barrier().unlock();
}

bool asymmetric_fence_available() noexcept {
#if QVFS_THREAD_SANITIZER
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

HazardNode* HazardDomain::exchange(HazardNode* next) noexcept {
  // The writer's store half. The tag is kept as it is: a switch to the
  // fenced mode on another thread (switch_to_fenced) must not be undone.
  std::uintptr_t old = published_.load(std::memory_order_relaxed);
  do {
    if (next != nullptr) next->fenced_readers = (old & kFenced) != 0;
  } while (!published_.compare_exchange_weak(old,
                                             reinterpret_cast<std::uintptr_t>(next) | (old & kFenced),
                                             std::memory_order_seq_cst, std::memory_order_relaxed));
  if (HazardNode* const replaced = untag(old)) {
    for (auto& slot : transit_) {
      HazardNode* empty = nullptr;
      if (slot.compare_exchange_strong(empty, replaced, std::memory_order_relaxed)) break;
    }
  }
  return untag(old);
}

void HazardDomain::end_transit(const HazardNode* node) noexcept {
  for (auto& slot : transit_) {
    HazardNode* expected = const_cast<HazardNode*>(node);
    if (slot.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed)) return;
  }
}

void HazardDomain::retire_transit_in_child() noexcept {
  // A parked node is in transit too, and is retired from there.
  parked_.store(nullptr, std::memory_order_relaxed);
  // This thread's own node in transit (a fork from a signal handler inside
  // its retire) is its own to retire: left where it is.
  if (had_nodes_in_hand()) return;
  for (auto& slot : transit_) {
    // No reader but this thread exists here: no barrier is needed.
    if (HazardNode* const node = slot.exchange(nullptr, std::memory_order_relaxed))
      push_retired(node, node);
  }
}

bool HazardDomain::had_nodes_in_hand() noexcept {
  return t_nodes_in_hand.load(std::memory_order_relaxed) != 0;
}

bool HazardDomain::on_retired_list(const HazardNode* node) const noexcept {
  for (const HazardNode* n = retired_.load(std::memory_order_relaxed); n != nullptr; n = n->next_retired)
    if (n == node) return true;
  return false;
}

bool HazardDomain::heavy_fence() const noexcept {
  QVFS_PROBE1(barrier, g_membarrier_refused.load(std::memory_order_relaxed) ? probe::kPageProtection
                                                                             : probe::kMembarrier);
  if (!g_membarrier_refused.load(std::memory_order_relaxed)) [[likely]] {
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
    g_membarrier_refused.store(true, std::memory_order_relaxed);  // a filter installed since
    QVFS_PROBE2(barrier_mode, probe::kPageProtection, errno);
  }
  return page_protection_barrier().run();
}

bool HazardDomain::fence_before_scan() const noexcept {
  // Pairs with the fence that ends every claim of a record: either this
  // load of the bitmaps sees the claim, or the claimer's reloads see this
  // writer's publication.
  thread_fence();
  if (!records_taken_by_other_threads()) return true;  // no other thread can hold them
  // Records that ended threads left taken would keep this path lost until a
  // block is next built: taken back now and then, and asked again.
  if (take_back_records_now_and_then() && !records_taken_by_other_threads()) return true;
  return heavy_fence();
}

// No barrier is to be had any more. From the switch on, every published value
// carries the tag, and a reader that reads it takes the sequentially
// consistent path, which needs no barrier: nodes published from then on are
// marked so (exchange). The ones published before may have been announced
// unseen by readers that read them untagged; their retire finds no barrier
// and keeps them.
void HazardDomain::switch_to_fenced() noexcept {
  QVFS_PROBE2(barrier_mode, probe::kFenced, errno);
  published_.fetch_or(kFenced, std::memory_order_seq_cst);
}

bool HazardDomain::is_held(const HazardNode* node) const noexcept {
  if (any_slot_holds(reinterpret_cast<std::uintptr_t>(node), kFenced)) return true;
  // Read after the slots: a deep guard pins before it clears its spare slot.
  return node->pins.load(std::memory_order_seq_cst) != 0;
}

void HazardDomain::retire(HazardNode* node) noexcept {
  // A node parked by an earlier writer shares this retire's barrier.
  retire_both(node, parked_.exchange(nullptr, std::memory_order_seq_cst));
}

HazardNode* HazardDomain::park(HazardNode* node) noexcept {
  if (node == nullptr) return nullptr;
  // Still in transit while parked: a forked child retires it with the others.
  return parked_.exchange(node, std::memory_order_seq_cst);
}

void HazardDomain::retire_both(HazardNode* first, HazardNode* second) noexcept {
  const NodesInHand in_hand;
  HazardNode* const nodes[] = {first, second};
  bool needs_barrier = false;
  for (HazardNode* const n : nodes) needs_barrier |= n != nullptr && !n->fenced_readers;
  // Read tagged by every reader, the single total order suffices; else the
  // barrier makes every reader's announcement of them visible to the scan.
  if (needs_barrier && !fence_before_scan()) [[unlikely]] {
    switch_to_fenced();
    for (HazardNode* const n : nodes)
      if (n != nullptr) end_transit(n);
    return;  // a reader's announcement of them may be unseen: kept
  }
  HazardNode* free_list = nullptr;
  bool pushed = false;
  for (HazardNode* const n : nodes) {
    if (n == nullptr) continue;
    const bool held = is_held(n);
    // From here the node is destroyed or on the retired list within a few
    // instructions: a fork in between loses it in the child, nothing worse.
    end_transit(n);
    if (held) {
      push_retired(n, n);
      pushed = true;
    } else {
      n->next_retired = free_list;
      free_list = n;
    }
  }
  destroy_chain(free_list);
  if (pushed) request_reclaim();
}

void HazardDomain::push_retired(HazardNode* first, HazardNode* last) noexcept {
  HazardNode* head = retired_.load(std::memory_order_relaxed);
  do {
    last->next_retired = head;
  } while (!retired_.compare_exchange_weak(head, first, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
}

void HazardDomain::destroy_chain(HazardNode* first) noexcept {
  if (first == nullptr) return;
  const NodesInHand in_hand;
  if (LibrarySection::active()) {
    // This thread is inside a release (or a block's allocation) that a
    // signal handler or a destroy function interrupted: hand the nodes, which
    // no reader holds, to a pass that runs when that section ends.
    HazardNode* last = first;
    while (last->next_retired != nullptr) last = last->next_retired;
    if (LibrarySection::owe_pass(
            [](void* domain) noexcept { static_cast<HazardDomain*>(domain)->request_reclaim(); },
            this)) {
      push_retired(first, last);
      return;
    }
  }
  const LibrarySection section;
  if (QVFS_PROBE_ENABLED(release_pass)) QVFS_PROBE1(release_pass, chain_length(first));
  QVFS_TEST_POINT(kDestroying);
  while (first != nullptr) {
    HazardNode* const next = first->next_retired;
    first->destroy(first);
    first = next;
  }
}

void HazardDomain::request_reclaim() noexcept {
  const NodesInHand in_hand;
  reclaim_epoch_.fetch_add(1, std::memory_order_seq_cst);
  // Freed nodes, those found in later rounds first: they were released by
  // other threads while this pass had them in hand, and are destroyed before
  // this thread's own.
  HazardNode* free_list = nullptr;
  std::uint64_t epoch = 0;
  do {
    epoch = reclaim_epoch_.load(std::memory_order_seq_cst);
    HazardNode* held_first = nullptr;
    HazardNode* held_last = nullptr;
    HazardNode* round_free = nullptr;
    HazardNode* round_free_last = nullptr;
    for (HazardNode* node = retired_.exchange(nullptr, std::memory_order_seq_cst); node != nullptr;) {
      HazardNode* const next = node->next_retired;
      if (is_held(node)) {
        node->next_retired = nullptr;
        if (held_last != nullptr) held_last->next_retired = node; else held_first = node;
        held_last = node;
      } else {
        node->next_retired = round_free;
        if (round_free == nullptr) round_free_last = node;
        round_free = node;
      }
      node = next;
    }
    if (held_first != nullptr) push_retired(held_first, held_last);
    if (round_free != nullptr) {
      round_free_last->next_retired = free_list;
      free_list = round_free;
    }
  } while (reclaim_epoch_.load(std::memory_order_seq_cst) != epoch);
  // Nothing is in hand any more: destroy functions may re-enter and run
  // passes of their own.
  destroy_chain(free_list);
}

// The spare slot covers the node between the load that finds it and the pin.
// It is taken with a CAS: a signal handler's guard that interrupts this very
// window finds it taken, and then either shares the announcement (the node
// it finds published is the one the spare holds, which cannot be destroyed
// before the interrupted pin resumes) or is refused.
bool HazardDomain::pin(ReaderRecord& record, std::uintptr_t& raw) noexcept {
  Atomic<std::uintptr_t>& spare = record.slots[ReaderRecord::kSlots];
  std::uintptr_t p = published_.load(std::memory_order_seq_cst);
  std::uintptr_t busy = 0;
  if (!spare.compare_exchange_strong(busy, p, std::memory_order_seq_cst)) {
    const std::uintptr_t q = published_.load(std::memory_order_seq_cst);
    if (untag(q) != untag(busy)) return false;
    if (untag(q) != nullptr) untag(q)->pins.fetch_add(1, std::memory_order_seq_cst);
    raw = q;
    return true;
  }
  bool retried = false;
  for (;;) {
    const std::uintptr_t q = published_.load(std::memory_order_seq_cst);
    if (q == p) break;
    p = q;
    spare.store(p, std::memory_order_seq_cst);
    retried = true;
  }
  QVFS_TEST_POINT(kPinAnnounced);
  if (untag(p) != nullptr) untag(p)->pins.fetch_add(1, std::memory_order_seq_cst);
  spare.store(0, std::memory_order_seq_cst);
  raw = p;
  // As on a guard's entry: what the spare held first may be on the list.
  if (retried) request_reclaim();
  return true;
}

void HazardDomain::unpin(std::uintptr_t raw) noexcept {
  if (untag(raw) != nullptr) untag(raw)->pins.fetch_sub(1, std::memory_order_seq_cst);
  // The node may be gone from here on: only its address is compared.
  if (published_.load(std::memory_order_seq_cst) != raw) request_reclaim();
}

std::uintptr_t HazardDomain::announce(Atomic<std::uintptr_t>& slot, std::uintptr_t p,
                                      bool retried) noexcept {
  for (;;) {
    std::uintptr_t q;
    if ((p & kFenced) == 0) {
      // As in the guard's first try.
      slot.store(p, std::memory_order_release);
      compiler_fence();
      q = published_.load(std::memory_order_acquire);
    } else {
      slot.store(p, std::memory_order_seq_cst);
      q = published_.load(std::memory_order_seq_cst);
    }
    if (q == p) break;
    p = q;
    retried = true;
  }
  // The snapshot first announced may have been seen here and pushed by a
  // writer; nobody else would ask for its release.
  if (retried) request_reclaim();
  return p;
}

void HazardDomain::Guard::enter_claiming(HazardDomain& domain) {
  bool one_guard = false;
  ReaderRecord* const record = claim_reader_record(one_guard);
  record_ = record;
  if (record == nullptr) {
    QVFS_PROBE1(notification_refused, probe::kNoRecord);
    raw_ = kRefused;
    return;
  }
  enter(domain, record, one_guard ? std::uintptr_t{kOneGuard} : 0);
}

// The guard's exit in the fenced mode, from a pin, of a refused guard and
// of one whose record was taken for it only.
void HazardDomain::Guard::exit_uncommon() noexcept {
  ReaderRecord* const record = record_;
  const std::uintptr_t state = raw_ & kStateBits;
  const std::uintptr_t walked = raw_ & ~(kPinned | kRefused | kOneGuard);  // tag kept
  if ((state & kRefused) != 0) {
    // nothing announced
  } else if ((state & kPinned) != 0) {
    const unsigned depth = t_guard_depth.load(std::memory_order_relaxed) - 1;
    domain_.unpin(walked);
    compiler_fence();
    t_guard_depth.store(depth, std::memory_order_relaxed);
  } else if ((state & kFencedSlot) != 0) {
    const unsigned depth = t_guard_depth.load(std::memory_order_relaxed) - 1;
    record->slots[depth].store(0, std::memory_order_seq_cst);
    const std::uintptr_t now = domain_.published_.load(std::memory_order_seq_cst);
    // As in leave_plain_slot(): the slot is free before the level goes back.
    compiler_fence();
    QVFS_TEST_POINT(kExitSlotCleared);
    t_guard_depth.store(depth, std::memory_order_relaxed);
    if (now != walked) domain_.request_reclaim();
  } else {
    leave_plain_slot(walked);
  }
  if ((state & kOneGuard) != 0) release_reader_record(record);
}

}  // namespace qv::shared::fs::detail
