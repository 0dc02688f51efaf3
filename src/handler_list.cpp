#include "handler_list.h"

#include <cassert>
#include <new>
#include <stdexcept>

namespace qv::shared::fs::detail {

HandlerList::Array* HandlerList::Array::allocate(std::size_t n) {
  static_assert(sizeof(Array) % alignof(Entry) == 0, "entries follow the header");
  if (n > max_size()) throw std::length_error("qvfs_globals: handler list too long");
  void* raw = ::operator new(sizeof(Array) + n * sizeof(Entry));
  return ::new (raw) Array(n);
}

void HandlerList::Array::destroy(HazardNode* node) noexcept {
  Array* array = static_cast<Array*>(node);
  Entry* e = array->entries();
  for (std::size_t i = 0; i < array->size; ++i) e[i].~Entry();
  array->~Array();
  ::operator delete(static_cast<void*>(array));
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
  Replaced last(domain_, domain_.exchange(nullptr));
}

HandlerList::Replaced HandlerList::nolock_publish(Array* next) noexcept {
  return Replaced(domain_, domain_.exchange(next));
}

HandlerList::Replaced HandlerList::nolock_append(const Lock& lock, const Entry& handler) {
  assert(lock.owns_lock());
  (void)lock;
  const Array* old = static_cast<const Array*>(domain_.current());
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
  const Array* old = static_cast<const Array*>(domain_.current());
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
  if (domain_.current() == nullptr) return {};
  return nolock_publish(nullptr);
}

}  // namespace qv::shared::fs::detail
