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

#include "owned_entries.h"
#include "probes.h"

namespace qv::shared::fs::detail {

namespace {

void set_removed(HandlerList::Entry& e,
                 std::memory_order order = std::memory_order_seq_cst) noexcept {
  atomic_ref<std::uintptr_t> word(e.word);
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
    const OwnAllocation freeing;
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
    Block* const b = [] {
      const OwnAllocation allocating;
      return new Block;
    }();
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
// last walk of a view; a fork handler of another library may change the
// list on the forking thread while the fork holds the mutex. Neither may
// wait for a mutex that its own thread holds.
enum BooksState : unsigned char { kNotHeld, kBusy, kHeldForFork };
constinit thread_local __attribute__((tls_model("initial-exec"))) std::atomic<unsigned char>
    t_books{kNotHeld};

// What this thread was doing with books_ when it forked: a fork from a
// signal handler comes back to it.
constinit thread_local __attribute__((tls_model("initial-exec"))) std::atomic<unsigned char>
    t_books_before_fork{kNotHeld};

// The list whose deferred views the end of a fork destroys.
constinit std::atomic<HandlerList*> g_fork_list{nullptr};

// books_, for a section of bookkeeping. Marked busy before it is taken and
// until it is released, so that a signal handler never waits for it here.
void enter_books(OwnedLock& m) noexcept {
  t_books.store(kBusy, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  m.lock();
}
void leave_books(OwnedLock& m) noexcept {
  m.unlock();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_books.store(kNotHeld, std::memory_order_relaxed);
}

class BusyBooks {
 public:
  explicit BusyBooks(OwnedLock& m) noexcept : mutex_(m) { enter_books(mutex_); }
  ~BusyBooks() { leave_books(mutex_); }
  BusyBooks(const BusyBooks&) = delete;
  BusyBooks& operator=(const BusyBooks&) = delete;

 private:
  OwnedLock& mutex_;
};

// books_ for a writer: already held, and idle, when the writer runs inside
// a fork handler on the thread that took it for the fork.
class WriterBooks {
 public:
  explicit WriterBooks(OwnedLock& m) noexcept
      : mutex_(t_books.load(std::memory_order_relaxed) == kHeldForFork ? nullptr : &m) {
    if (mutex_ != nullptr) enter_books(*mutex_);
  }
  ~WriterBooks() {
    if (mutex_ != nullptr) leave_books(*mutex_);
  }
  WriterBooks(const WriterBooks&) = delete;
  WriterBooks& operator=(const WriterBooks&) = delete;

 private:
  OwnedLock* const mutex_;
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
constinit OwnedLock HandlerList::books_;

HandlerList::HandlerList() noexcept : domain_(asymmetric_fence_available()) {
  g_fork_list.store(this, std::memory_order_relaxed);
  // Registered before the registry's own fork handlers, which are set up
  // after its list: prepare handlers run in the reverse order, so the
  // registry's lock is taken first, then this one, as a writer takes them.
  static const int fork_handlers = pthread_atfork(
      [] {
        const unsigned char was = t_books.load(std::memory_order_relaxed);
        t_books_before_fork.store(was, std::memory_order_relaxed);
        // A fork from a signal handler that interrupted this thread's own
        // bookkeeping: that bookkeeping holds books_, and goes on in both
        // processes once the handler returns.
        if (was == kBusy && books_.held_by_this_thread()) return;
        books_.lock();
        t_books.store(kHeldForFork, std::memory_order_relaxed);
      },
      &end_fork, &end_fork);
  (void)fork_handlers;
}

void HandlerList::end_fork() noexcept {
  if (t_books.load(std::memory_order_relaxed) != kHeldForFork) return;  // left to the bookkeeping
  books_.unlock();
  t_books.store(t_books_before_fork.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // What a fork handler's change let go of meanwhile.
  if (HandlerList* const list = g_fork_list.load(std::memory_order_relaxed)) list->destroy_deferred();
}

// Every view not yet destroyed is among its array's live views (a
// destruction takes it out first) or dying, and every array with a live
// view is on the live list: the child finishes the releases of the dying
// views of threads that are gone, and hands the domain each live view that
// is not waiting on deferred_, whose destruction is owed already. What a
// child still keeps of the parent's: what the forking thread's own guards
// hold; a reference whose release another thread had begun at the fork (at
// most one per such thread: the child does not know how far it went); the
// memory of views and arrays whose destruction had passed its last
// bookkeeping or released nothing. Everything, when the forking thread
// itself was inside its bookkeeping at the fork (a fork from a signal
// handler there): the books may be half changed. When it was inside a
// retire, a pass or a destroy function (a fork from a signal handler there,
// or from a handler's destructor), the domain keeps every view that no list
// shows, since which of them it had in hand is not known; and a dying view
// of its own it goes on destroying itself once fork() returns.
void HandlerList::release_in_child() noexcept {
  if (t_books.load(std::memory_order_relaxed) != kNotHeld) {
    domain_.release_in_child();
    return;
  }
  // Destructions that threads that are gone had begun, finished here; the
  // forking thread's own stay on the list for it to finish.
  View* dying = nullptr;
  {
    const BusyBooks lock(books_);
    const pthread_t self = pthread_self();
    for (View* v = std::exchange(dying_, nullptr); v != nullptr;) {
      View* const older = v->releasing.older_dying;
      View*& to = pthread_equal(v->releasing.destroyer, self) != 0 ? dying_ : dying;
      v->releasing.older_dying = to;
      v->releasing.newer_dying = nullptr;
      if (to != nullptr) to->releasing.newer_dying = v;
      to = v;
      v = older;
    }
  }
  while (dying != nullptr) {
    View* const next = dying->releasing.older_dying;
    dying->releasing.older_dying = nullptr;
    if (next != nullptr) next->releasing.newer_dying = nullptr;
    View::finish_destroy(*this, dying, dying->releasing.begun);
    dying = next;
  }
  domain_.release_in_child([this](const auto& take) {
    const BusyBooks lock(books_);
    for (Array* a = newest_; a != nullptr; a = a->older) {
      for (View* v = a->longest; v != nullptr; v = v->shorter) {
        bool deferred = false;
        for (View* d = deferred_.load(std::memory_order_relaxed); d != nullptr && !deferred;
             d = d->next_deferred)
          deferred = d == v;
        if (!deferred) take(v);
      }
    }
  });
}

HandlerList::Array* HandlerList::Array::allocate(HandlerList& list, std::size_t capacity) {
  static_assert(alignof(Array) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static_assert(std::is_trivially_copyable_v<Entry> && sizeof(Entry) == sizeof(std::uintptr_t));
  static_assert(sizeof(Slot) == sizeof(std::uintptr_t), "a registered handler costs two words");
  static_assert(alignof(FSProgressCallback) > Entry::kRemoved, "the low bit of its address is free");
  static_assert(atomic_ref<std::uintptr_t>::is_always_lock_free);
  if (capacity > max_size()) throw std::length_error("qvfs_globals: handler list too long");
  // The header on a line boundary (see words_offset); operator new gives at
  // least 16-byte alignment.
  constexpr std::size_t kSlack = kLine - __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  void* const raw = [capacity] {
    const OwnAllocation allocating;
    return ::operator new(slots_offset(capacity) + capacity * sizeof(Slot) + kSlack);
  }();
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

HandlerList::View* HandlerList::View::make(Array& array, std::size_t n) {
  const OwnAllocation allocating;
  return new View(array, array.entries(), n);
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
  Releasing& out = view->releasing;
  {
    const BusyBooks lock(books_);
    QVFS_TEST_POINT(kDestroyingBooks);
    if (view->shorter != nullptr) view->shorter->longer = view->longer;
    if (view->longer != nullptr) {
      view->longer->shorter = view->shorter;
    } else {
      array->longest = view->shorter;
    }
    const std::size_t old_held = array->held;
    const std::size_t new_held = array->longest != nullptr ? array->longest->length : 0;
    Array* const keeper = array->cleared_by;
    out.keeper = keeper;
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
          QVFS_PROBE2(handler_released, e[i].word & ~Entry::kRemoved, probe::kByRemoval);
          r->next_released = out.records;
          out.records = r;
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
            out.from = kept;
            out.to = old_prefix;
            ++keeper->clearing_holders;  // until those references are released
          }
        }
      }
    }
    if (array->longest == nullptr) {
      out.finished = true;
      Array* const older = array->older;
      Array* const newer = array->newer;
      if (older != nullptr) older->newer = newer;
      if (newer != nullptr) newer->older = older;
      else list.newest_ = older;
    }
    if (out.records != nullptr || out.from < out.to || (out.finished && keeper != nullptr)) {
      // Dying until its last bookkeeping: a fork meanwhile leaves the child
      // to finish the releases.
      out.dying = true;
      out.destroyer = pthread_self();
      out.older_dying = list.dying_;
      if (list.dying_ != nullptr) list.dying_->releasing.newer_dying = view;
      list.dying_ = view;
    }
  }
  finish_destroy(list, view, 0);
}

void HandlerList::View::finish_destroy(HandlerList& list, View* view, std::size_t begun) noexcept {
  Releasing& out = view->releasing;
  Array* const keeper = out.keeper;
  // A handler's destructor may call the registry: nothing is locked now.
  // Each release is counted as begun before it begins: a child forked in
  // the middle of one leaves that one alone rather than releasing it twice.
  std::size_t step = 0;
  const auto begin_release = [&]() noexcept {
    if (step++ < begun) return false;
    out.begun = step;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return true;
  };
  {
    // What a handler's destructor lets go of here (a notification it sends,
    // which a handler of which clears the list) is released before that
    // notification returns.
    const HostCodeInRelease host_code;
    for (RemovedEntry* r = out.records; r != nullptr; r = r->next_released)
      if (begin_release()) r->release();
    if (out.from < out.to) {
      Array::Slot* const kept = keeper->slots();
      if (QVFS_PROBE_ENABLED(handler_released))
        for (std::size_t i = out.from; i < out.to; ++i)
          QVFS_PROBE2(handler_released, keeper->entries()[i].word & ~Entry::kRemoved,
                      probe::kByClearing);
      for (std::size_t i = out.from; i < out.to; ++i)
        if (begin_release()) kept[i].reference.~HandlerReference();
    }
  }
  bool free_keeper = false;
  if (out.dying) {
    const BusyBooks lock(books_);
    std::size_t i = 0;
    for (RemovedEntry* r = out.records; r != nullptr; ++i) {
      RemovedEntry* const next = r->next_released;
      // One whose release had begun before a fork may not have ended: its
      // reference is left as it is.
      if (i >= begun) r->~RemovedEntry();
      g_cells.give(r);
      r = next;
    }
    if (out.from < out.to) free_keeper = --keeper->clearing_holders == 0;
    if (out.finished && keeper != nullptr) free_keeper = --keeper->clearing_holders == 0;
    View* const older = out.older_dying;
    View* const newer = out.newer_dying;
    if (older != nullptr) older->releasing.newer_dying = newer;
    if (newer != nullptr) newer->releasing.older_dying = older;
    else if (list.dying_ == view) list.dying_ = older;
  }
  if (free_keeper) Array::free_storage(keeper);
  if (out.finished && keeper != view->array) Array::free_storage(view->array);
  {
    const OwnAllocation freeing;
    delete view;
  }
  list.destroy_deferred();
}

void HandlerList::Array::free_storage(Array* array) noexcept {
  void* const storage = array->storage;
  array->~Array();
  const OwnAllocation freeing;
  ::operator delete(storage);
}

void HandlerList::destroy_deferred() noexcept {
  if (deferred_.load(std::memory_order_relaxed) == nullptr) [[likely]] return;
  // A release, as a destroy function's is: a handler's destructor run here
  // that waits for a registration is told that this thread is releasing.
  const LibrarySection section;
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
  return nolock_append(lock, handler, address_of(handler.get()));
}

HandlerList::Replaced HandlerList::nolock_append_owned(
    const Lock& lock, const boost::shared_ptr<FSProgressCallback>& owner,
    const FSProgressCallback* callee) {
  assert(boost::get_deleter<OwnedEntryDeleter>(owner) != nullptr);
  return nolock_append(lock, owner, address_of(callee));
}

HandlerList::Replaced HandlerList::nolock_append(
    const Lock& lock, const boost::shared_ptr<FSProgressCallback>& handler, std::uintptr_t word) {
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
    View* const next = View::make(*array, n + 1);  // may throw: nothing changed yet
    array->entries()[n].word = word;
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
    QVFS_PROBE2(handler_added, word, n + 1);
    return Replaced(*this, domain_.exchange(next), true);
  }
  if (n >= Array::max_size()) throw std::length_error("qvfs_globals: handler list too long");
  // Full: twice the room. May throw: nothing changed yet.
  Array* const grown = Array::allocate(*this, Array::grown_capacity(n));
  View* next = nullptr;
  try {
    next = View::make(*grown, n + 1);
  } catch (...) {
    Array::free_storage(grown);
    throw;
  }
  if (array != nullptr) {
    std::memcpy(grown->entries(), array->entries(), n * sizeof(Entry));
    Array::move_references(array->slots(), grown->slots(), n);
  }
  grown->entries()[n].word = word;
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
  QVFS_PROBE2(handler_added, word, n + 1);
  return Replaced(*this, domain_.exchange(next), n <= kArraysParkedUpTo);
}

HandlerList::Replaced HandlerList::nolock_remove_first(const Lock& lock,
                                                       const FSProgressCallback* target) {
  assert(lock.owns_lock());
  (void)lock;
  View* const old = static_cast<View*>(domain_.current());
  if (old == nullptr) return {};
  // The current array has no entry marked removed: compare whole words,
  // and leave out owned entries that call the same handler.
  const Entry* const in = old->array->entries();
  Array::Slot* const slots = old->array->slots();
  const std::uintptr_t wanted = address_of(target);
  std::size_t found = 0;
  while (found < old->length &&
         (in[found].word != wanted || slots[found].reference.deleted_by<OwnedEntryDeleter>()))
    ++found;
  return remove_at(old, found);
}

std::size_t HandlerList::find_owned(const View* current, const boost::detail::weak_count& owner) noexcept {
  if (current == nullptr) return 0;
  Array::Slot* const slots = current->array->slots();
  std::size_t i = 0;
  while (i < current->length && !slots[i].reference.owned_by(owner)) ++i;
  return i;
}

HandlerList::Replaced HandlerList::nolock_remove_owned(const Lock& lock,
                                                       const boost::detail::weak_count& owner) {
  assert(lock.owns_lock());
  (void)lock;
  View* const old = static_cast<View*>(domain_.current());
  return remove_at(old, find_owned(old, owner));
}

bool HandlerList::nolock_holds_owned(const Lock& lock, const boost::detail::weak_count& owner) noexcept {
  assert(lock.owns_lock());
  (void)lock;
  const View* const current = static_cast<const View*>(domain_.current());
  return current != nullptr && find_owned(current, owner) < current->length;
}

bool HandlerList::nolock_set_owned_callee(const Lock& lock, const boost::detail::weak_count& owner,
                                          const FSProgressCallback* (*callee)(void* context) noexcept,
                                          void* context) noexcept {
  assert(lock.owns_lock());
  (void)lock;
  const View* const current = static_cast<const View*>(domain_.current());
  const std::size_t found = find_owned(current, owner);
  if (current == nullptr || found == current->length) return false;
  const std::uintptr_t word = address_of(callee(context));
  // The same arrays as a removal marks: the newest ones, down to the first
  // with no more than `found` entries unmarked; in each, the (found+1)th
  // unmarked entry. Sequentially consistent, as a removal's mark.
  const WriterBooks books(books_);
  for (Array* a = current->array; a != nullptr && a->unmarked > found; a = a->older)
    atomic_ref<std::uintptr_t>(a->entries()[a->unmarked_at(found)].word)
        .store(word, std::memory_order_seq_cst);
  return true;
}

HandlerList::Replaced HandlerList::remove_at(View* old, std::size_t found) {
  if (old == nullptr || found >= old->length) return {};
  Array* const array = old->array;
  const Entry* const in = array->entries();
  const std::size_t n = old->length;
  const std::uintptr_t wanted = in[found].word;
  // The same room, or half of it once the entries left fill a quarter or
  // less: additions after a removal go in place, and a list that shrank
  // does not keep the room it once had.
  std::size_t capacity = array->capacity;
  if ((n - 1) * 4 <= capacity && capacity / 2 >= Array::grown_capacity(0)) capacity /= 2;
  Array* const next_array = n > 1 ? Array::allocate(*this, capacity) : nullptr;  // may throw: nothing changed yet
  View* next = nullptr;
  try {
    if (next_array != nullptr) next = View::make(*next_array, n - 1);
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
    {
      const OwnAllocation freeing;
      delete next;
    }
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
  QVFS_PROBE2(handler_removed, wanted, n - 1);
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
  QVFS_PROBE1(handlers_cleared, current->length);
  return Replaced(*this, domain_.exchange(nullptr));
}

}  // namespace qv::shared::fs::detail
