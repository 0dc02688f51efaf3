#include "handler_list.h"

#include <cassert>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace qv::shared::fs::detail {

namespace {

void hold(Registration* r) noexcept { r->arrays.fetch_add(1, std::memory_order_relaxed); }

void drop(Registration* r) noexcept {
  if (r->arrays.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
}

// The `n` entries at `in` but the one at `skip`, into `out`, each held once more.
void copy_holding(const HandlerList::Entry* in, std::size_t n, std::size_t skip,
                  HandlerList::Entry* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (i == skip) continue;
    hold(in[i].registration);
    *out++ = in[i];
  }
}

// Walks under way skip each of the array's entries from here on.
void mark_removed(const HandlerList::Entry* entries, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    entries[i].registration->removed.store(true, std::memory_order_seq_cst);
}

}  // namespace

HandlerList::Array* HandlerList::Array::allocate(std::size_t n) {
  static_assert(sizeof(Array) % alignof(Entry) == 0, "entries follow the header");
  static_assert(std::is_trivially_copyable_v<Entry>);
  if (n > max_size()) throw std::length_error("qvfs_globals: handler list too long");
  void* raw = ::operator new(sizeof(Array) + n * sizeof(Entry));
  return ::new (raw) Array(n);  // the entries, trivial, begin their lifetime with the storage
}

void HandlerList::Array::destroy(HazardNode* node) noexcept {
  Array* array = static_cast<Array*>(node);
  Entry* e = array->entries();
  for (std::size_t i = 0; i < array->size; ++i) drop(e[i].registration);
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
  if (const auto* array = static_cast<const Array*>(domain_.current()))
    mark_removed(array->entries(), array->size);
  Replaced last(domain_, domain_.exchange(nullptr));
}

HandlerList::Replaced HandlerList::nolock_publish(Array* next) noexcept {
  return Replaced(domain_, domain_.exchange(next));
}

HandlerList::Replaced HandlerList::nolock_append(
    const Lock& lock, const boost::shared_ptr<FSProgressCallback>& handler) {
  assert(lock.owns_lock());
  (void)lock;
  const Array* old = static_cast<const Array*>(domain_.current());
  const std::size_t n = old != nullptr ? old->size : 0;
  std::unique_ptr<Registration> added(new Registration(handler));
  Array* next = Array::allocate(n + 1);
  if (old != nullptr) copy_holding(old->entries(), n, n, next->entries());
  next->entries()[n] = Entry{added->handler.get(), added.get()};
  added.release();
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
  while (found < old->size && in[found].handler != target) ++found;
  if (found == old->size) return {};
  Array* next = nullptr;
  if (old->size > 1) {
    next = Array::allocate(old->size - 1);  // may throw: nothing has changed yet
    copy_holding(in, old->size, found, next->entries());
  }
  // The retire of the old array, before the caller returns, makes this
  // visible to every thread.
  mark_removed(&in[found], 1);
  return nolock_publish(next);
}

HandlerList::Replaced HandlerList::nolock_clear(const Lock& lock) noexcept {
  assert(lock.owns_lock());
  (void)lock;
  const Array* old = static_cast<const Array*>(domain_.current());
  if (old == nullptr) return {};
  mark_removed(old->entries(), old->size);
  return nolock_publish(nullptr);
}

}  // namespace qv::shared::fs::detail
