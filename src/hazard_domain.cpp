// The fences and the reclamation of retired nodes; the protocol is
// described in hazard_domain.h.
#include "hazard_domain.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace qv::shared::fs::detail {

namespace {

long membarrier(int cmd) { return syscall(SYS_membarrier, cmd, 0, 0); }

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

void HazardDomain::heavy_fence() const noexcept {
  if (!asymmetric_) return;  // every step is a seq_cst atomic: the total order suffices
  // Cannot fail once registered; if the kernel broke that promise, going on
  // without the barrier could free a node that a reader is walking.
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) std::abort();
}

bool HazardDomain::is_held(const HazardNode* node) const noexcept {
  if (any_slot_holds(node)) return true;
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
