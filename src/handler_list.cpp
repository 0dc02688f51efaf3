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

HandlerList::Array* HandlerList::Array::allocate(HandlerList& list, std::size_t capacity) {
  static_assert(alignof(Array) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static_assert(std::is_trivially_copyable_v<Entry> && sizeof(Entry) == sizeof(std::uintptr_t));
  static_assert(sizeof(Slot) == sizeof(std::uintptr_t), "a registered handler costs two words");
  static_assert(alignof(FSProgressCallback) > Entry::kRemoved, "the low bit of its address is free");
  static_assert(std::atomic_ref<std::uintptr_t>::is_always_lock_free);
  if (capacity > max_size()) throw std::length_error("qvfs_globals: handler list too long");
  // The header on a line boundary (see words_offset); operator new gives at
  // least 16-byte alignment.
  constexpr std::size_t kSlack = kLine - __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  void* const raw = ::operator new(slots_offset(capacity) + capacity * sizeof(Slot) + kSlack);
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(raw) + kLine - 1) & ~(kLine - 1);
  // The entries, trivial, begin their lifetime with the storage; the slots'
  // members begin theirs as the writer fills them.
  return ::new (reinterpret_cast<void*>(at)) Array(list, raw, capacity);
}

std::size_t HandlerList::Array::unmarked_at(std::size_t k) noexcept {
  assert(k < unmarked);
  // Every entry before the first marked one is unmarked.
  if (k < first_marked) return k;
  const Entry* const e = entries();
  k -= first_marked;
  for (std::size_t i = first_marked;; ++i)
    if ((e[i].word & Entry::kRemoved) == 0 && k-- == 0) return i;
}

void HandlerList::View::destroy(HazardNode* node) noexcept {
  View* const view = static_cast<View*>(node);
  Array* const array = view->array;
  HandlerList& list = *array->list;
  if (t_books.load(std::memory_order_relaxed) != kNotHeld) {
    // This thread holds books_: left to whoever next ends a section of
    // bookkeeping or a change.
    View* head = list.deferred_.load(std::memory_order_relaxed);
    do {
      view->next_deferred = head;
    } while (!list.deferred_.compare_exchange_weak(head, view, std::memory_order_release,
                                                   std::memory_order_relaxed));
    return;
  }
  // What this destruction releases: the records of the entries the array no
  // longer holds that it counts down to nothing, in a chain; and of the
  // references a clearing keeps, those that no other array holds. The
  // keeper's storage lasts until the count taken on it here is given back.
  RemovedEntry* released = nullptr;
  Array* keeper = nullptr;
  std::size_t release_from = 0;
  std::size_t release_to = 0;
  bool finished = false;  // the array's last view: the array goes too
  {
    const BusyBooks lock(books_);
    if (view->shorter != nullptr) view->shorter->longer = view->longer;
    if (view->longer != nullptr) {
      view->longer->shorter = view->shorter;
    } else {
      array->longest = view->shorter;
    }
    const std::size_t old_held = array->held;
    const std::size_t new_held = array->longest != nullptr ? array->longest->length : 0;
    keeper = array->cleared_by;
    if (new_held < old_held) {
      // The array holds the entries below its longest live view's length
      // only: a walk of a shorter view never reads past it.
      array->held = new_held;
      const Entry* const e = array->entries();
      Array::Slot* const slots = array->slots();
      std::size_t cleared_dropped = 0;  // entries that a clearing marked
      // Only the marked entries matter. With the last view gone every mark
      // below the length is counted, and the walk stops at the last one (an
      // array replaced by a removal has one, or none); a shorter view left
      // drops only what was added in place since that view was published.
      std::size_t marks = new_held == 0 ? old_held - array->unmarked : old_held;
      std::size_t marked_dropped = 0;
      for (std::size_t i = std::max(new_held, array->first_marked); i < old_held && marks != 0; ++i) {
        if ((e[i].word & Entry::kRemoved) == 0) continue;
        --marks;
        ++marked_dropped;
        // The keeper had nothing marked when it was cleared, and its slots
        // hold references; other arrays' slots hold a record, or null for
        // a clearing's mark.
        RemovedEntry* const r = keeper == array ? nullptr : slots[i].removed;
        if (r == nullptr) {
          ++cleared_dropped;
        } else if (--r->holders == 0) {
          r->next_released = released;
          released = r;
        }
      }
      array->unmarked -= old_held - new_held - marked_dropped;
      if (keeper != nullptr) {
        // Holders of a clearing are consecutive in the live list, and one
        // with a view holds a prefix at least as long as any older one's:
        // the newest with a view releases what the next older one does not
        // hold.
        const std::size_t old_prefix = array->cleared_prefix;
        const std::size_t new_prefix = old_prefix - cleared_dropped;
        array->cleared_prefix = new_prefix;
        Array* newer = array->newer;
        if (newer == nullptr || newer->cleared_by != keeper) {
          Array* older = array->older;
          std::size_t kept = new_prefix;
          if (older != nullptr && older->cleared_by == keeper)
            kept = std::max(kept, older->cleared_prefix);
          if (kept < old_prefix) {
            release_from = kept;
            release_to = old_prefix;
            ++keeper->clearing_holders;  // until those references are released
          }
        }
      }
    }
    if (array->longest == nullptr) {
      finished = true;
      Array* const older = array->older;
      Array* const newer = array->newer;
      if (older != nullptr) older->newer = newer;
      if (newer != nullptr) newer->older = older;
      else list.newest_ = older;
    }
  }
  // A handler's destructor may call the registry: nothing is locked now.
  for (RemovedEntry* r = released; r != nullptr; r = r->next_released) r->release();
  if (release_from < release_to) {
    Array::Slot* const kept = keeper->slots();
    for (std::size_t i = release_from; i < release_to; ++i) kept[i].reference.~HandlerReference();
  }
  bool free_keeper = false;
  if (released != nullptr || release_from < release_to || (finished && keeper != nullptr)) {
    const BusyBooks lock(books_);
    for (RemovedEntry* r = released; r != nullptr;) {
      RemovedEntry* const next = r->next_released;
      r->~RemovedEntry();
      g_cells.give(r);
      r = next;
    }
    if (release_from < release_to) free_keeper = --keeper->clearing_holders == 0;
    if (finished && keeper != nullptr) free_keeper = --keeper->clearing_holders == 0;
  }
  if (free_keeper) Array::free_storage(keeper);
  if (finished && keeper != array) Array::free_storage(array);
  delete view;
  list.destroy_deferred();
}

void HandlerList::Array::free_storage(Array* array) noexcept {
  void* const storage = array->storage;
  array->~Array();
  ::operator delete(storage);
}

void HandlerList::destroy_deferred() noexcept {
  if (deferred_.load(std::memory_order_relaxed) == nullptr) [[likely]] return;
  for (View* v = deferred_.exchange(nullptr, std::memory_order_acquire); v != nullptr;) {
    View* const next = v->next_deferred;
    View::destroy(v);
    v = next;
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
      list_->retire_after_addition(static_cast<View*>(node));
    } else {
      list_->domain_.retire(node);
    }
  }
  // Views whose last walk ended in a signal handler during the change.
  list_->destroy_deferred();
}

void HandlerList::retire_after_addition(View* view) noexcept {
  // Parked only while nothing below its length is marked. Nothing was when
  // it was replaced, but a change since (a removal or a clearing) may have
  // marked an entry of it, whose release must not wait for the change
  // after: the test and the park are under books_, as the marking is; a
  // change that marks the view's entries once it is parked retires it with
  // its own barrier.
  HazardNode* displaced = nullptr;
  bool parked = false;
  {
    const WriterBooks books(books_);
    if (view->array->first_marked >= view->length) {
      displaced = domain_.park(view);
      parked = true;
    }
  }
  if (parked) domain_.retire_unparked(displaced); else domain_.retire(view);
}

HandlerList::~HandlerList() {
  HandlerList* self = this;
  g_fork_list.compare_exchange_strong(self, nullptr, std::memory_order_relaxed);
  Replaced last = clear_under_books();
}

void HandlerList::link_newest(Array* array) noexcept {
  array->older = newest_;
  if (newest_ != nullptr) newest_->newer = array;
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
  View* const old = static_cast<View*>(domain_.current());
  Array* const array = old != nullptr ? old->array : nullptr;
  const std::size_t n = old != nullptr ? old->length : 0;
  if (array != nullptr && n < array->capacity) {
    // In place: the word and the slot past every view's length, which no
    // walk reads, then a view one longer. The replaced view holds nothing
    // the new one does not: its retire may wait for the next change's
    // barrier.
    assert(array->filled == n && array->longest == old);
    View* const next = new View(*array, array->entries(), n + 1);  // may throw: nothing changed yet
    array->entries()[n].word = address_of(handler.get());
    ::new (static_cast<void*>(&array->slots()[n].reference)) HandlerReference(handler);
    array->filled = n + 1;
    {
      const WriterBooks books(books_);
      next->shorter = old;
      old->longer = next;
      array->longest = next;
      array->held = n + 1;
      ++array->unmarked;
    }
    return Replaced(*this, domain_.exchange(next), true);
  }
  if (n >= Array::max_size()) throw std::length_error("qvfs_globals: handler list too long");
  // Full: twice the room. May throw: nothing changed yet.
  Array* const grown = Array::allocate(*this, Array::grown_capacity(n));
  View* next = nullptr;
  try {
    next = new View(*grown, grown->entries(), n + 1);
  } catch (...) {
    Array::free_storage(grown);
    throw;
  }
  if (array != nullptr) {
    std::memcpy(grown->entries(), array->entries(), n * sizeof(Entry));
    Array::move_references(array->slots(), grown->slots(), n);
  }
  grown->entries()[n].word = address_of(handler.get());
  ::new (static_cast<void*>(&grown->slots()[n].reference)) HandlerReference(handler);
  grown->filled = n + 1;
  {
    const WriterBooks books(books_);
    link_newest(grown);
    grown->longest = next;
    grown->held = n + 1;
    grown->unmarked = n + 1;
  }
  // The full array's view holds only what the new one holds and nothing of
  // it is marked: unless a change marks it before its retire (checked
  // there), nothing waits for its destruction but the old array's memory,
  // so a small one may wait for the next change's barrier.
  return Replaced(*this, domain_.exchange(next), n <= kArraysParkedUpTo);
}

HandlerList::Replaced HandlerList::nolock_remove_first(const Lock& lock,
                                                       const FSProgressCallback* target) {
  assert(lock.owns_lock());
  (void)lock;
  View* const old = static_cast<View*>(domain_.current());
  if (old == nullptr) return {};
  Array* const array = old->array;
  // The current array has no entry marked removed: compare whole words.
  const Entry* const in = array->entries();
  const std::size_t n = old->length;
  const std::uintptr_t wanted = address_of(target);
  std::size_t found = 0;
  while (found < n && in[found].word != wanted) ++found;
  if (found == n) return {};
  // The same room, or half of it once the entries left fill a quarter or
  // less: additions after a removal go in place, and a list that shrank
  // does not keep the room it once had.
  std::size_t capacity = array->capacity;
  if ((n - 1) * 4 <= capacity && capacity / 2 >= Array::grown_capacity(0)) capacity /= 2;
  Array* const next_array = n > 1 ? Array::allocate(*this, capacity) : nullptr;  // may throw: nothing changed yet
  View* next = nullptr;
  try {
    if (next_array != nullptr) next = new View(*next_array, next_array->entries(), n - 1);
    const WriterBooks books(books_);
    RemovedEntry* const removed = ::new (g_cells.take())  // may throw: nothing changed yet
        RemovedEntry(std::move(array->slots()[found].reference), 0);
    array->slots()[found].reference.~HandlerReference();
    // The live arrays that hold the entry are the newest ones, down to the
    // first with no more than `found` entries unmarked. The retire of the
    // old view, before the caller returns, makes the marks visible to every
    // thread.
    for (Array* a = array; a != nullptr && a->unmarked > found; a = a->older) {
      const std::size_t at = a->unmarked_at(found);
      set_removed(a->entries()[at]);
      a->slots()[at].removed = removed;
      --a->unmarked;
      a->first_marked = std::min(a->first_marked, at);
      ++removed->holders;
    }
    if (next_array != nullptr) {
      link_newest(next_array);
      next_array->longest = next;
      next_array->held = n - 1;
      next_array->unmarked = n - 1;
    }
  } catch (...) {
    delete next;
    if (next_array != nullptr) Array::free_storage(next_array);
    throw;
  }
  if (next_array != nullptr) {
    const std::size_t tail = n - found - 1;
    std::memcpy(next_array->entries(), in, found * sizeof(Entry));
    std::memcpy(next_array->entries() + found, in + found + 1, tail * sizeof(Entry));
    Array::move_references(array->slots(), next_array->slots(), found);
    Array::move_references(array->slots() + found + 1, next_array->slots() + found, tail);
    next_array->filled = n - 1;
  }
  return Replaced(*this, domain_.exchange(next));
}

HandlerList::Replaced HandlerList::nolock_clear(const Lock& lock) noexcept {
  assert(lock.owns_lock());
  (void)lock;
  return clear_under_books();
}

HandlerList::Replaced HandlerList::clear_under_books() noexcept {
  View* const current = static_cast<View*>(domain_.current());
  if (current == nullptr) return {};
  Array* const old = current->array;
  {
    const WriterBooks books(books_);
    // The live arrays with entries still registered are the newest ones,
    // each holding a prefix of the current array's entries: mark those
    // entries, and note the prefix. The current array keeps the references.
    // Release stores, not a locked instruction each: whoever learns that
    // the clearing returned sees them, and in the membarrier mode the
    // retire's barrier makes them visible to every thread before then.
    std::size_t holders = 0;
    for (Array* a = old; a != nullptr && a->unmarked != 0; a = a->older) {
      Entry* const e = a->entries();
      Array::Slot* const slots = a->slots();
      for (std::size_t i = 0; i < a->held; ++i) {
        if ((e[i].word & Entry::kRemoved) != 0) continue;
        set_removed(e[i], std::memory_order_release);
        if (a != old) slots[i].removed = nullptr;
      }
      a->cleared_by = old;
      a->cleared_prefix = a->unmarked;
      a->unmarked = 0;
      a->first_marked = 0;
      ++holders;
    }
    old->clearing_holders = holders;
  }
  return Replaced(*this, domain_.exchange(nullptr));
}

}  // namespace qv::shared::fs::detail
