#include "handler_list.h"

#include <cassert>
#include <limits>
#include <new>
#include <stdexcept>

namespace qv::shared::fs::detail {

// Header and entries in one allocation, so that a walk touches one block.
struct HandlerList::Array final : HazardNode {
  explicit Array(std::size_t n) noexcept : HazardNode(&destroy), size(n) {}

  static constexpr std::size_t max_size() noexcept {
    return (std::numeric_limits<std::size_t>::max() - sizeof(Array)) / sizeof(Entry);
  }

  // Allocates an array for `n` entries, which the caller then constructs in
  // place; constructing an Entry by copy cannot throw.
  static Array* allocate(std::size_t n) {
    if (n > max_size()) throw std::length_error("qvfs_globals: handler list too long");
    void* raw = ::operator new(sizeof(Array) + n * sizeof(Entry));
    return ::new (raw) Array(n);
  }

  Entry* entries() noexcept { return std::launder(reinterpret_cast<Entry*>(this + 1)); }
  const Entry* entries() const noexcept {
    return std::launder(reinterpret_cast<const Entry*>(this + 1));
  }

  static void destroy(HazardNode* node) noexcept {
    Array* array = static_cast<Array*>(node);
    Entry* e = array->entries();
    for (std::size_t i = 0; i < array->size; ++i) e[i].~Entry();
    array->~Array();
    ::operator delete(static_cast<void*>(array));
  }

  static const Array* of(const HazardNode* node) noexcept { return static_cast<const Array*>(node); }

  const std::size_t size;
};

static_assert(sizeof(HandlerList::Entry) % alignof(HandlerList::Entry) == 0);

const HandlerList::Entry* HandlerList::Snapshot::begin() const noexcept {
  const Array* array = Array::of(guard_.get());
  return array != nullptr ? array->entries() : nullptr;
}

const HandlerList::Entry* HandlerList::Snapshot::end() const noexcept {
  const Array* array = Array::of(guard_.get());
  return array != nullptr ? array->entries() + array->size : nullptr;
}

HandlerList::Replaced& HandlerList::Replaced::operator=(Replaced&& other) noexcept {
  if (this != &other) {
    reset();
    domain_ = other.domain_;
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

void HandlerList::Replaced::reset() noexcept {
  if (node_ != nullptr) domain_->retire(node_);
  node_ = nullptr;
}

HandlerList::~HandlerList() {
  Replaced last(domain_, current_.exchange(nullptr, std::memory_order_seq_cst));
}

HandlerList::Replaced HandlerList::nolock_publish(Array* next) noexcept {
  // seq_cst: the store half of the writer's side of the hazard protocol.
  return Replaced(domain_, current_.exchange(next, std::memory_order_seq_cst));
}

HandlerList::Replaced HandlerList::nolock_append(const Lock& lock, const Entry& handler) {
  assert(lock.owns_lock());
  (void)lock;
  const Array* old = Array::of(current_.load(std::memory_order_relaxed));
  const std::size_t n = old != nullptr ? old->size : 0;
  Array* next = Array::allocate(n + 1);
  Entry* out = next->entries();
  for (std::size_t i = 0; i < n; ++i) ::new (&out[i]) Entry(old->entries()[i]);
  ::new (&out[n]) Entry(handler);
  return nolock_publish(next);
}

HandlerList::Replaced HandlerList::nolock_remove_first(const Lock& lock,
                                                       const FSProgressCallback* target) {
  assert(lock.owns_lock());
  (void)lock;
  const Array* old = Array::of(current_.load(std::memory_order_relaxed));
  if (old == nullptr) return {};
  const Entry* in = old->entries();
  std::size_t found = 0;
  while (found < old->size && in[found].get() != target) ++found;
  if (found == old->size) return {};
  if (old->size == 1) return nolock_publish(nullptr);
  Array* next = Array::allocate(old->size - 1);
  Entry* out = next->entries();
  for (std::size_t i = 0, j = 0; i < old->size; ++i)
    if (i != found) ::new (&out[j++]) Entry(in[i]);
  return nolock_publish(next);
}

HandlerList::Replaced HandlerList::nolock_clear(const Lock& lock) noexcept {
  assert(lock.owns_lock());
  (void)lock;
  if (current_.load(std::memory_order_relaxed) == nullptr) return {};
  return nolock_publish(nullptr);
}

}  // namespace qv::shared::fs::detail
