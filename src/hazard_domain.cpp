// The fences and the reclamation of retired nodes; the protocol is
// described in hazard_domain.h.
#include "hazard_domain.h"

#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "no_destructor.h"

namespace qv::shared::fs::detail {

namespace {

long membarrier(int cmd) { return syscall(SYS_membarrier, cmd, 0, 0); }

// Set once membarrier has been refused after registration; from then on the
// page-protection barrier stands in for it.
constinit std::atomic<bool> g_membarrier_refused{false};

#if defined(__x86_64__)
// The barrier of last resort. Taking a permission away from a page that the
// process has touched makes the kernel shoot down that page's TLB entries on
// every CPU that runs one of the process's threads, by an interrupt, which
// drains that CPU's store buffer: the effect of membarrier, at the price of
// two system calls and a lock. Not on architectures that invalidate TLBs by
// broadcast without interrupting (arm64).
class PageProtectionBarrier {
 public:
  bool run() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);  // the page's protection is one state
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

 private:
  static constexpr std::size_t kPage = 4096;
  std::mutex mutex_;
  std::atomic<void*> page_{nullptr};
};
#else
class PageProtectionBarrier {
 public:
  bool run() noexcept { return false; }
};
#endif

// A writer may retire during static destruction.
PageProtectionBarrier& page_protection_barrier() noexcept {
  static NoDestructor<PageProtectionBarrier> barrier;
  return *barrier;
}

}  // namespace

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

bool HazardDomain::heavy_fence() const noexcept {
  if (!asymmetric_) return true;  // every step is a seq_cst atomic: the total order suffices
  if (!g_membarrier_refused.load(std::memory_order_relaxed)) [[likely]] {
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
    g_membarrier_refused.store(true, std::memory_order_relaxed);  // a filter installed since
  }
  return page_protection_barrier().run();
}

bool HazardDomain::is_held(const HazardNode* node) const noexcept {
  if (any_slot_holds(node)) return true;
  // Read after the slots: a deep guard pins before it clears its spare slot.
  return node->pins.load(std::memory_order_seq_cst) != 0;
}

void HazardDomain::retire(HazardNode* node) noexcept {
  if (node == nullptr) return;
  // Without the fence a reader's announcement may be unseen: keep the node.
  if (!heavy_fence()) [[unlikely]] return;
  if (!is_held(node)) {
    node->destroy(node);
    return;
  }
  push_retired(node, node);
  request_reclaim();
}

void HazardDomain::push_retired(HazardNode* first, HazardNode* last) noexcept {
  HazardNode* head = retired_.load(std::memory_order_relaxed);
  do {
    last->next_retired = head;
  } while (!retired_.compare_exchange_weak(head, first, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
}

void HazardDomain::request_reclaim() noexcept {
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
  while (free_list != nullptr) {
    HazardNode* const next = free_list->next_retired;
    free_list->destroy(free_list);
    free_list = next;
  }
}

const HazardNode* HazardDomain::pin(ReaderRecord& record) noexcept {
  std::atomic<const HazardNode*>& spare = record.slots[ReaderRecord::kSlots];
  const HazardNode* p = published_.load(std::memory_order_seq_cst);
  bool retried = false;
  for (;;) {
    spare.store(p, std::memory_order_seq_cst);
    const HazardNode* q = published_.load(std::memory_order_seq_cst);
    if (q == p) break;
    p = q;
    retried = true;
  }
  if (p != nullptr) p->pins.fetch_add(1, std::memory_order_seq_cst);
  spare.store(nullptr, std::memory_order_seq_cst);
  // As on a guard's entry: what the spare held first may be on the list.
  if (retried) request_reclaim();
  return p;
}

void HazardDomain::unpin(const HazardNode* node) noexcept {
  if (node != nullptr) node->pins.fetch_sub(1, std::memory_order_seq_cst);
  // The node may be gone from here on: only its address is compared.
  if (published_.load(std::memory_order_seq_cst) != node) request_reclaim();
}

}  // namespace qv::shared::fs::detail
