#include "handler_list.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <pthread.h>

namespace qv::shared::fs::detail {

namespace {

void set_removed(HandlerList::Entry& e,
                 std::memory_order order = std::memory_order_seq_cst) noexcept {
  std::atomic_ref<std::uintptr_t> word(e.word);
  word.store(word.load(std::memory_order_relaxed) | HandlerList::Entry::kRemoved, order);
}

std::uintptr_t address_of(const FSProgressCallback* h) noexcept {
  return reinterpret_cast<std::uintptr_t>(h);
}

// Storage for the records of removed entries, in blocks that are kept for
// reuse: a removal takes a cell without a call to the allocator, and a
// record takes 16 bytes instead of a 32-byte heap chunk. Used under
// HandlerList's books_ mutex. Trivially destructible, and
// constant-initialised: it outlives static destruction.
class RemovedEntryCells {
 public:
  // Throws std::bad_alloc.
  void* take() {
    if (free_ == nullptr) grow();
    Cell* const c = free_;
    free_ = c->next;
    ++used_;
    return c;
  }
  void give(void* cell) noexcept {
    put(static_cast<Cell*>(cell));
    --used_;
  }
  // Frees the blocks if no record is left in them: at unload, when the
  // registry has released its entries, so that an unloaded library leaves
  // nothing behind.
  void release_if_unused() noexcept {
    if (used_ != 0) return;
    while (blocks_ != nullptr) delete std::exchange(blocks_, blocks_->next);
    free_ = nullptr;
  }

 private:
  union Cell {
    Cell* next;
    alignas(RemovedEntry) unsigned char bytes[sizeof(RemovedEntry)];
  };
  struct Block {
    static constexpr std::size_t kCells = (4096 - sizeof(Block*)) / sizeof(Cell);
    Block* next;
    Cell cells[kCells];
  };

  void put(Cell* c) noexcept {
    c->next = free_;
    free_ = c;
  }
  void grow() {
    Block* const b = new Block;
    b->next = blocks_;
    blocks_ = b;  // every block stays reachable from here
    for (Cell& c : b->cells) put(&c);
  }

  Cell* free_ = nullptr;
  Block* blocks_ = nullptr;
  std::size_t used_ = 0;
};
constinit RemovedEntryCells g_cells;

// What this thread is doing with HandlerList's books_ mutex. A signal
// handler that interrupts the thread inside its bookkeeping may end the
// last walk of an array; a fork handler of another library may change the
// list on the forking thread while the fork holds the mutex. Neither may
// wait for a mutex that its own thread holds.
enum BooksState : unsigned char { kNotHeld, kBusy, kHeldForFork };
constinit thread_local __attribute__((tls_model("initial-exec"))) std::atomic<unsigned char>
    t_books{kNotHeld};

// The list whose deferred arrays the end of a fork destroys.
constinit std::atomic<HandlerList*> g_fork_list{nullptr};

// books_, for a section of bookkeeping. Marked busy before it is taken and
// until it is released, so that a signal handler never waits for it here.
void enter_books(std::mutex& m) noexcept {
  t_books.store(kBusy, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  m.lock();
}
void leave_books(std::mutex& m) noexcept {
  m.unlock();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_books.store(kNotHeld, std::memory_order_relaxed);
}

class BusyBooks {
 public:
  explicit BusyBooks(std::mutex& m) noexcept : mutex_(m) { enter_books(mutex_); }
  ~BusyBooks() { leave_books(mutex_); }
  BusyBooks(const BusyBooks&) = delete;
  BusyBooks& operator=(const BusyBooks&) = delete;

 private:
  std::mutex& mutex_;
};

// books_ for a writer: already held, and idle, when the writer runs inside
// a fork handler on the thread that took it for the fork.
class WriterBooks {
 public:
  explicit WriterBooks(std::mutex& m) noexcept
      : mutex_(t_books.load(std::memory_order_relaxed) == kHeldForFork ? nullptr : &m) {
    if (mutex_ != nullptr) enter_books(*mutex_);
  }
  ~WriterBooks() {
    if (mutex_ != nullptr) leave_books(*mutex_);
  }
  WriterBooks(const WriterBooks&) = delete;
  WriterBooks& operator=(const WriterBooks&) = delete;

 private:
  std::mutex* const mutex_;
};

}  // namespace

// Destroyed after the registry's unload object, which is built later (it
// belongs to a unit linked after this one); if it ran first it would find
// records in use and leave the blocks alone.
struct HandlerList::ReleaseCellsAtUnload {
  ReleaseCellsAtUnload() = default;
  ReleaseCellsAtUnload(const ReleaseCellsAtUnload&) = delete;
  ReleaseCellsAtUnload& operator=(const ReleaseCellsAtUnload&) = delete;
  ~ReleaseCellsAtUnload() {
    const BusyBooks lock(books_);
    g_cells.release_if_unused();
  }
};

namespace {
const HandlerList::ReleaseCellsAtUnload release_cells_at_unload;

}  // namespace

// Constant-initialised: usable by any static initialiser or destructor.
std::mutex HandlerList::books_;

HandlerList::HandlerList() noexcept : domain_(asymmetric_fence_available()) {
  g_fork_list.store(this, std::memory_order_relaxed);
  // Registered before the registry's own fork handlers, which are set up
  // after its list: prepare handlers run in the reverse order, so the
  // registry's lock is taken first, then this one, as a writer takes them.
  static const int fork_handlers = pthread_atfork(
      [] {
        books_.lock();
        t_books.store(kHeldForFork, std::memory_order_relaxed);
      },
      &end_fork, &end_fork);
  (void)fork_handlers;
}

void HandlerList::end_fork() noexcept {
  t_books.store(kNotHeld, std::memory_order_relaxed);
  books_.unlock();
  // What a fork handler's change let go of meanwhile.
  if (HandlerList* const list = g_fork_list.load(std::memory_order_relaxed)) list->destroy_deferred();
}

HandlerList::Array::Array(HandlerList& list, void* storage, std::size_t n) noexcept
    : HazardNode(&destroy), size(n) {
  ::new (static_cast<void*>(&books())) Books{.list = &list, .storage = storage, .unmarked = n};
}

HandlerList::Array* HandlerList::Array::allocate(HandlerList& list, std::size_t n) {
  static_assert(sizeof(Array) % alignof(Entry) == 0, "entries follow the header");
  static_assert(sizeof(Array) <= kLine / 2, "the header leaves half the first line to entries");
  static_assert(std::is_trivially_copyable_v<Entry> && sizeof(Entry) == sizeof(std::uintptr_t));
  static_assert(sizeof(Slot) == sizeof(std::uintptr_t), "a registered handler costs two words");
  static_assert(alignof(FSProgressCallback) > Entry::kRemoved, "the low bit of its address is free");
  static_assert(std::atomic_ref<std::uintptr_t>::is_always_lock_free);
  if (n > max_size()) throw std::length_error("qvfs_globals: handler list too long");
  // The header on a line boundary, with one line of the storage before it
  // that nothing writes (see slots_offset); operator new gives at least
  // 16-byte alignment.
  constexpr std::size_t kSlack = kLine - __STDCPP_DEFAULT_NEW_ALIGNMENT__ + kLine;
  // Sizes rounded up to an eighth of their power of two: an array a few
  // entries longer than the last one freed reuses its memory. Otherwise a
  // list grown one handler at a time asks for a larger block each time,
  // which past malloc's mmap threshold is fresh memory, faulted in page by
  // page (most of the time of registering many handlers one by one).
  const std::size_t bytes = books_offset(n) + sizeof(Books) + kSlack;
  const std::size_t granule = std::max<std::size_t>(kLine, std::bit_floor(bytes) / 8);
  void* const raw = ::operator new((bytes + granule - 1) / granule * granule);
  const std::uintptr_t at =
      ((reinterpret_cast<std::uintptr_t>(raw) + kLine - 1) & ~(kLine - 1)) + kLine;
  // The entries, trivial, begin their lifetime with the storage; the slots'
  // members begin theirs as the writer fills them.
  return ::new (reinterpret_cast<void*>(at)) Array(list, raw, n);
}

std::size_t HandlerList::Array::unmarked_at(std::size_t k) noexcept {
  assert(k < books().unmarked);
  // Every entry before the first marked one is unmarked.
  const std::size_t first_marked = books().first_marked;
  if (k < first_marked) return k;
  const Entry* const e = entries();
  k -= first_marked;
  for (std::size_t i = first_marked;; ++i)
    if ((e[i].word & Entry::kRemoved) == 0 && k-- == 0) return i;
}

void HandlerList::Array::destroy(HazardNode* node) noexcept {
  Array* const array = static_cast<Array*>(node);
  Books& books = array->books();
  HandlerList& list = *books.list;
  if (t_books.load(std::memory_order_relaxed) != kNotHeld) {
    // This thread holds books_: left to whoever next ends a section of
    // bookkeeping or a change.
    Array* head = list.deferred_.load(std::memory_order_relaxed);
    do {
      books.next_deferred = head;
    } while (!list.deferred_.compare_exchange_weak(head, array, std::memory_order_release,
                                                   std::memory_order_relaxed));
    return;
  }
  // What this destruction releases: the records it counts down to nothing,
  // gathered at the front of its own slots, which it needs no more; and of
  // the references a clearing keeps, those that no array older than this
  // one holds.
  Slot* const slots = array->slots();
  std::size_t to_free = 0;
  Array* keeper = nullptr;
  std::size_t release_from = 0;
  std::size_t release_to = 0;
  {
    // Until it is unlinked a writer may still mark it: its books are read
    // under books_.
    const BusyBooks lock(books_);
    keeper = books.cleared_by;
    Array* const older = books.older;
    Array* const newer = books.newer;
    if (older != nullptr) older->books().newer = newer;
    if (newer != nullptr) newer->books().older = older;
    else list.newest_ = older;
    // The keeper's slots hold references, not records: it was the current
    // array when it was cleared, and so had nothing marked.
    if (keeper != array) {
      const Entry* const e = array->entries();
      for (std::size_t i = books.first_marked, left = array->size - books.unmarked; left != 0; ++i) {
        if ((e[i].word & Entry::kRemoved) == 0) continue;
        --left;
        RemovedEntry* const r = slots[i].removed;
        if (r != nullptr && --r->holders == 0) slots[to_free++].removed = r;
      }
    }
    // Holders of a clearing are its newest live arrays, each holding a
    // longer prefix of the keeper's entries than the next older one; the
    // newest left releases what the next one left does not hold.
    if (keeper != nullptr && (newer == nullptr || newer->books().cleared_by != keeper)) {
      release_to = books.cleared_prefix;
      if (older != nullptr && older->books().cleared_by == keeper)
        release_from = older->books().cleared_prefix;
    }
  }
  // A handler's destructor may call the registry: nothing is locked now.
  // The keeper's storage lasts until this array is counted out of it below.
  for (std::size_t i = 0; i < to_free; ++i) slots[i].removed->~RemovedEntry();
  if (keeper != nullptr) {
    Slot* const kept = keeper->slots();
    for (std::size_t i = release_from; i < release_to; ++i) kept[i].reference.~HandlerReference();
  }
  bool free_keeper = false;
  if (to_free != 0 || keeper != nullptr) {
    const BusyBooks lock(books_);
    for (std::size_t i = 0; i < to_free; ++i) g_cells.give(slots[i].removed);
    if (keeper != nullptr) free_keeper = --keeper->books().clearing_holders == 0;
  }
  if (free_keeper) free_storage(keeper);
  if (keeper != array) free_storage(array);
  list.destroy_deferred();
}

void HandlerList::Array::free_storage(Array* array) noexcept {
  void* const storage = array->books().storage;
  array->~Array();
  ::operator delete(storage);
}

void HandlerList::destroy_deferred() noexcept {
  if (deferred_.load(std::memory_order_relaxed) == nullptr) [[likely]] return;
  // A release, as a destroy function's is: a handler's destructor run here
  // that waits for a registration is told that this thread is releasing.
  const LibrarySection section;
  for (Array* a = deferred_.exchange(nullptr, std::memory_order_acquire); a != nullptr;) {
    Array* const next = a->books().next_deferred;
    Array::destroy(a);
    a = next;
  }
}

HandlerList::Replaced& HandlerList::Replaced::operator=(Replaced&& other) noexcept {
  if (this != &other) {
    reset();
    list_ = other.list_;
    node_ = other.node_;
    may_wait_ = other.may_wait_;
    other.node_ = nullptr;
  }
  return *this;
}

void HandlerList::Replaced::reset() noexcept {
  if (list_ == nullptr) return;
  if (node_ != nullptr) {
    HazardNode* const node = std::exchange(node_, nullptr);
    if (may_wait_) {
      QVFS_TEST_POINT(kAdditionRetiring);
      list_->retire_after_addition(static_cast<Array*>(node));
    } else {
      list_->domain_.retire(node);
    }
  }
  // Arrays whose last walk ended in a signal handler during the change.
  list_->destroy_deferred();
}

void HandlerList::retire_after_addition(Array* array) noexcept {
  // Parked only while nothing of it is marked. Nothing was when it was
  // replaced, but a change since (a removal or a clearing) may have marked
  // an entry of it, whose release must not wait for the change after: the
  // test and the park are under books_, as the marking is; a change that
  // marks the array once it is parked retires it with its own barrier.
  HazardNode* displaced = nullptr;
  bool parked = false;
  {
    const WriterBooks books(books_);
    if (array->books().unmarked == array->size) {
      displaced = domain_.park(array);
      parked = true;
    }
  }
  if (parked) domain_.retire_unparked(displaced); else domain_.retire(array);
}

HandlerList::~HandlerList() {
  HandlerList* self = this;
  g_fork_list.compare_exchange_strong(self, nullptr, std::memory_order_relaxed);
  Replaced last = clear_under_books();
}

void HandlerList::link_newest(Array* array) noexcept {
  array->books().older = newest_;
  if (newest_ != nullptr) newest_->books().newer = array;
  newest_ = array;
}

void HandlerList::Array::move_references(Slot* from, Slot* to, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    ::new (static_cast<void*>(&to[i].reference)) HandlerReference(std::move(from[i].reference));
    from[i].reference.~HandlerReference();
  }
}

HandlerList::Replaced HandlerList::nolock_append(
    const Lock& lock, const boost::shared_ptr<FSProgressCallback>& handler) {
  assert(lock.owns_lock());
  (void)lock;
  Array* const old = static_cast<Array*>(domain_.current());
  const std::size_t n = old != nullptr ? old->size : 0;
  Array* const next = Array::allocate(*this, n + 1);  // may throw: nothing changed yet
  {
    // Linked before it is filled: destroyers read only its books, and only
    // writers, which the registry's lock serialises, read what live arrays
    // hold.
    const WriterBooks books(books_);
    link_newest(next);
  }
  if (old != nullptr) {
    std::memcpy(next->entries(), old->entries(), n * sizeof(Entry));
    Array::move_references(old->slots(), next->slots(), n);
  }
  next->entries()[n].word = address_of(handler.get());
  ::new (static_cast<void*>(&next->slots()[n].reference)) HandlerReference(handler);
  // The array replaced by an addition holds only what the new one holds and
  // nothing of it is marked: unless a change marks it before its retire
  // (checked there), nothing waits for its destruction but its memory, so a
  // small one may wait for the next change's barrier instead of paying its
  // own.
  return Replaced(*this, domain_.exchange(next), n <= kArraysParkedUpTo);
}

HandlerList::Replaced HandlerList::nolock_remove_first(const Lock& lock,
                                                       const FSProgressCallback* target) {
  assert(lock.owns_lock());
  (void)lock;
  Array* const old = static_cast<Array*>(domain_.current());
  if (old == nullptr) return {};
  // The current array has no entry marked removed: compare whole words.
  const Entry* const in = old->entries();
  const std::uintptr_t wanted = address_of(target);
  std::size_t found = 0;
  while (found < old->size && in[found].word != wanted) ++found;
  if (found == old->size) return {};
  Array* const next =
      old->size > 1 ? Array::allocate(*this, old->size - 1) : nullptr;  // may throw: nothing changed yet
  try {
    const WriterBooks books(books_);
    RemovedEntry* const removed = ::new (g_cells.take())  // may throw: nothing changed yet
        RemovedEntry(std::move(old->slots()[found].reference), 0);
    old->slots()[found].reference.~HandlerReference();
    // The live arrays that hold the entry are the newest ones, down to the
    // first with no more than `found` entries unmarked. The retire of the
    // old array, before the caller returns, makes the marks visible to
    // every thread.
    for (Array* a = old; a != nullptr && a->books().unmarked > found; a = a->books().older) {
      const std::size_t at = a->unmarked_at(found);
      set_removed(a->entries()[at]);
      a->slots()[at].removed = removed;
      Array::Books& b = a->books();
      --b.unmarked;
      b.first_marked = std::min(b.first_marked, at);
      ++removed->holders;
    }
    if (next != nullptr) link_newest(next);
  } catch (...) {
    if (next != nullptr) Array::free_storage(next);
    throw;
  }
  if (next != nullptr) {
    const std::size_t tail = old->size - found - 1;
    std::memcpy(next->entries(), in, found * sizeof(Entry));
    std::memcpy(next->entries() + found, in + found + 1, tail * sizeof(Entry));
    Array::move_references(old->slots(), next->slots(), found);
    Array::move_references(old->slots() + found + 1, next->slots() + found, tail);
  }
  return Replaced(*this, domain_.exchange(next));
}

HandlerList::Replaced HandlerList::nolock_clear(const Lock& lock) noexcept {
  assert(lock.owns_lock());
  (void)lock;
  return clear_under_books();
}

HandlerList::Replaced HandlerList::clear_under_books() noexcept {
  Array* const old = static_cast<Array*>(domain_.current());
  if (old == nullptr) return {};
  {
    const WriterBooks books(books_);
    // The live arrays with entries still registered are the newest ones,
    // each holding a prefix of the current array's entries: mark those
    // entries, and note the prefix. The current array keeps the references.
    // Release stores, not a locked instruction each: whoever learns that
    // the clearing returned sees them, and in the membarrier mode the
    // retire's barrier makes them visible to every thread before then.
    std::size_t holders = 0;
    for (Array* a = old; a != nullptr && a->books().unmarked != 0; a = a->books().older) {
      Entry* const e = a->entries();
      Array::Slot* const slots = a->slots();
      for (std::size_t i = 0; i < a->size; ++i) {
        if ((e[i].word & Entry::kRemoved) != 0) continue;
        set_removed(e[i], std::memory_order_release);
        if (a != old) slots[i].removed = nullptr;
      }
      Array::Books& b = a->books();
      b.cleared_by = old;
      b.cleared_prefix = b.unmarked;
      b.unmarked = 0;
      b.first_marked = 0;
      ++holders;
    }
    old->books().clearing_holders = holders;
  }
  return Replaced(*this, domain_.exchange(nullptr));
}

}  // namespace qv::shared::fs::detail
