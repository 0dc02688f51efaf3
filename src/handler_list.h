// The process-wide list of progress handlers: a contiguous array of entries
// with room to spare, walked by readers without a lock through views that a
// HazardDomain publishes and protects. A view is the array at one length:
// an addition appends in place and publishes a view one entry longer; an
// array that is full, and every removal, is replaced by a new one (copy on
// write); a clearing publishes the empty list.
//
// What a walk reads, and what writers write
// -----------------------------------------
// A walk reads its view (the words' address and the length, fixed for the
// view's life) and the array's words below that length: one per entry, the
// handler's address, whose low bit is set once the entry is removed. An
// addition in place writes the new entry's word and slot past every view's
// length, where no walk reads, then publishes the longer view: a walk keeps
// the length it started with, and a handler added during a notification is
// first called by the next one. Writers copy the words of the current array
// into the next one and write nothing else that a walk reads, except that
// low bit on removal and a new word past every view's length.
//
// Growth and its cost. A full array is replaced by one of twice its room,
// so the copies made by n additions add up to fewer than 2n words; an
// addition in place copies nothing and allocates only its view: amortised
// O(1). A removal copies the array (O(n), as its search is) into one of
// the same room, or of half of it once the entries left fill a quarter of
// it or less. A registered handler costs two words of room (its entry and
// its slot): at most four words in a grown array, eight after removals;
// besides, each live view is a small allocation of its own.
//
// Views and publication. Every addition publishes a view, so the domain
// tells the walks of an array apart by the length they read: a walk of a
// shorter view holds none of the entries past it. The view an addition
// replaces holds only what the new one holds, and nothing of it is marked:
// unless a change marks one of its entries before its retire, nothing but
// its memory (and, after a growth, the old array's) waits for its
// destruction, so it is retired with the next change's barrier
// (HazardDomain::park) instead of paying one of its own (after a growth,
// only when the old array is small). A change that marks an entry below a
// view's length is followed by its own retire, which takes the parked view
// with it. An addition whose park displaces the view parked before it
// retires that one, which needs a barrier when some other thread has a
// reader record: a run of additions beside readers still pays one barrier
// each, as when every addition copied the array.
//
// The removal rule. An entry is one registration: a second registration of
// the same handler is another entry. A walk over an older view skips an
// entry removed meanwhile, so a removal sets the bit in every array that
// still holds the entry. An array holds the entries below its longest live
// view's length (`held`: live views are those published, or retired and not
// yet destroyed); a walk of a shorter view of the same array reads the same
// words and so sees the same marks. Which arrays hold the entry follows from
// the order of entries, which stand in registration order. A live array's
// entries below `held` that are not marked are the registrations still in
// the list that were added before its longest live view was replaced (all
// of them, for the current array): the first u of the current array's
// entries, u being how many of them are unmarked (kept in its books). So
// the entry at index i of the current array is in exactly the live arrays
// with u > i, which are the newest ones, and is the (i+1)th unmarked entry
// of each.
//
// A registration's lifetime. Beside the words, on lines of their own that
// walks never load, each array has a slot per entry of its room. In the
// current array an entry's slot holds the list's reference to the handler
// (one word: the handler's address is in the entry's word). A copy moves
// the references it keeps from the old array's slots to the new one's, two
// plain stores each: it changes no count and writes nothing on a line that
// walks load. What a change takes out of the list stays held until no view
// that reaches it can be walked:
// - A removal moves the entry's reference into a record of its own with the
//   number of live arrays that hold the entry, and points the entry's slot
//   in each of them at it. Each of those arrays counts it down once it no
//   longer holds the entry: when its longest live view is destroyed and the
//   next one is no longer than the entry's index, or its last one is; the
//   last releases the reference.
// - A clearing leaves every reference in the array it replaced, the keeper.
//   The live arrays that hold entries then each hold a prefix of the
//   keeper's entries, the longer the newer, and note its length, which
//   shortens as their longest views go. The newest of them releases the
//   references past the prefix of the next older one as its own prefix
//   shortens; the last array to go frees the keeper.
// The live list, the views, the marks' counts and the records are kept
// under a small mutex of the list's own, taken by a writer while it changes
// the list and by whichever thread destroys a view; references are released
// after it is released, since releasing one may destroy a handler whose
// destructor calls the registry (the keeper's storage is counted as held
// meanwhile). The current array's words and slots past its length are
// written by writers only, which the registry's lock serialises, and read by
// nobody else. A thread never waits for that mutex while it holds it
// itself: a view whose last walk ends in a signal handler that interrupted
// the thread's own bookkeeping is destroyed when that bookkeeping ends (or
// by the next change or destruction), and a writer inside a fork handler,
// on the thread that took the mutex for the fork, uses it as held; a fork
// from a signal handler that interrupted the thread's own bookkeeping leaves
// the mutex to that bookkeeping (OwnedLock tells who holds it). Records live
// in blocks of cells that are kept for reuse while any is in use.
//
// A forked child. No thread of the parent but the forking one exists in
// the child, so nothing another thread had in hand at the fork can still be
// walked there. A view's destruction that releases something (records
// counted down to nothing, a keeper's references, the keeper itself) is on
// the list's dying list from its first section of bookkeeping to its last,
// with the releases it has begun counted: the child finishes those of
// threads that are gone, from the first not begun. The child also hands the
// domain every live view that is neither published, retired, in transit
// nor waiting on deferred_ (a pass of a thread that is gone had it in hand),
// so that its next pass destroys it (release_in_child, handler_list.cpp,
// says what is kept).
#ifndef QVFS_GLOBALS_SRC_HANDLER_LIST_H
#define QVFS_GLOBALS_SRC_HANDLER_LIST_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include <pthread.h>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "atomic_ref.h"
#include "handler_reference.h"
#include "hazard_domain.h"
#include "owned_lock.h"
#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs::detail {

// A removed entry's reference, held until no live array holds the entry any
// more. Walks never read it.
struct RemovedEntry {
  RemovedEntry(HandlerReference&& r, std::size_t n) noexcept : reference(std::move(r)), holders(n) {}

  // Drops the reference, leaving the record holding none.
  void release() noexcept { const HandlerReference dropped(std::move(reference)); }

  HandlerReference reference;
  union {
    std::size_t holders;  // live arrays holding the entry; under HandlerList's books_
    RemovedEntry* next_released;  // once none does: the destroyer's chain
  };
};

class HandlerList {
 public:
  using Lock = boost::unique_lock<boost::mutex>;

  // One word of an array: the address of the handler to call, and in the
  // low bit whether the entry has been removed. An owned entry (a
  // registration handle's, which the list holds through its owner, the
  // handle's forwarder, made with OwnedEntryDeleter) calls what its owner
  // chose: the handler itself (a strong handle, while unblocked), the owner
  // (a tracked one, which locks the weak_ptr first) or a shared no-op (while
  // blocked); the owner rewrites its entry's words from one to another
  // (nolock_set_owned_callee). remove_handler never takes an
  // owned entry out: its slot's reference tells it apart. The bit is loaded
  // sequentially consistent, and stored so by a removal (released by a
  // clearing, which stores many); in the membarrier mode the retire that
  // follows every change also makes it visible to every thread before the
  // changing call returns.
  struct Entry {
    static constexpr std::uintptr_t kRemoved = 1;

    // The handler to call, or null once the entry is out of the list;
    // checked just before each call.
    FSProgressCallback* registered_handler() const noexcept {
      const std::uintptr_t w =
          atomic_ref<std::uintptr_t>(const_cast<std::uintptr_t&>(word))
              .load(std::memory_order_seq_cst);
      if (w == 0) __builtin_unreachable();  // no null handler is stored: one test, not two
      return (w & kRemoved) != 0 ? nullptr : reinterpret_cast<FSProgressCallback*>(w);
    }

    std::uintptr_t word;
  };

  // The entries as they stood when the snapshot was taken, valid for its
  // lifetime whatever writers do meanwhile. Takes no lock, allocates nothing.
  class Snapshot;

  // A view taken out of the list by a writer. Its destructor retires it,
  // which may destroy handlers: keep it alive until the writer's lock is
  // released.
  class Replaced {
   public:
    Replaced() noexcept = default;
    // `may_wait`: the view holds nothing the list does not, and what its
    // destruction may free is small; its retire may share the next
    // change's barrier.
    Replaced(HandlerList& list, HazardNode* node, bool may_wait = false) noexcept
        : list_(&list), node_(node), may_wait_(may_wait) {}
    Replaced(Replaced&& other) noexcept
        : list_(other.list_), node_(other.node_), may_wait_(other.may_wait_) {
      other.node_ = nullptr;
    }
    Replaced& operator=(Replaced&& other) noexcept;
    ~Replaced() { reset(); }

   private:
    void reset() noexcept;

    HandlerList* list_ = nullptr;
    HazardNode* node_ = nullptr;
    bool may_wait_ = false;
  };

  HandlerList() noexcept;
  HandlerList(const HandlerList&) = delete;
  HandlerList& operator=(const HandlerList&) = delete;
  // Not meant to run (the registry keeps its list for the process's whole
  // life, and views still held refer to it); releases every entry still in
  // the list if it does.
  ~HandlerList();

  // Writers: the caller holds the registry's lock, which serialises them.
  // Each either changes the list and returns the view it replaced, or
  // throws (std::bad_alloc, std::length_error) with the list as it was.
  [[nodiscard]] Replaced nolock_append(const Lock& lock,
                                       const boost::shared_ptr<FSProgressCallback>& handler);
  // Takes out the first entry whose handler is `target`, owned entries
  // aside; nothing if none is.
  [[nodiscard]] Replaced nolock_remove_first(const Lock& lock, const FSProgressCallback* target);

  // Owned entries (see Entry), named by their owner's count: the list's
  // reference is to `owner`, and walks call `callee`.
  [[nodiscard]] Replaced nolock_append_owned(const Lock& lock,
                                             const boost::shared_ptr<FSProgressCallback>& owner,
                                             const FSProgressCallback* callee);
  [[nodiscard]] Replaced nolock_remove_owned(const Lock& lock,
                                             const boost::detail::weak_count& owner);
  bool nolock_holds_owned(const Lock& lock, const boost::detail::weak_count& owner) noexcept;
  // If the entry is in the list: makes every walk from now on, and every
  // walk under way that has not reached the entry yet, call what
  // `callee(context)` answers (asked once the entry is found, while the
  // list's reference keeps the owner alive). False, asking nothing, if it is
  // not in the list. O(entries before it) for each array that holds it.
  bool nolock_set_owned_callee(const Lock& lock, const boost::detail::weak_count& owner,
                               const FSProgressCallback* (*callee)(void* context) noexcept,
                               void* context) noexcept;
  [[nodiscard]] Replaced nolock_clear(const Lock& lock) noexcept;

  // In a forked child, once the records of the parent's other threads are
  // forgotten: releases what no walk holds any more, including the views
  // that another thread had replaced and not yet retired, had in hand in a
  // pass, or was destroying (handler_list.cpp says what is kept).
  void release_in_child() noexcept;

  // The static object that frees the registrations' storage at unload
  // (handler_list.cpp).
  struct ReleaseCellsAtUnload;

 private:
  struct Array;
  struct View;

  Replaced clear_under_books() noexcept;
  Replaced nolock_append(const Lock& lock, const boost::shared_ptr<FSProgressCallback>& handler,
                         std::uintptr_t word);
  // Takes out the current array's entry at `found` (nothing past its end).
  Replaced remove_at(View* current, std::size_t found);
  // The index of the owned entry of `owner` in the current view, or its
  // length if there is none.
  static std::size_t find_owned(const View* current, const boost::detail::weak_count& owner) noexcept;
  // The retire of a view that an addition replaced (Replaced::reset).
  void retire_after_addition(View* view) noexcept;
  void link_newest(Array* array) noexcept;
  // Destroys the views whose destruction was put off (see View::destroy).
  void destroy_deferred() noexcept;
  static void end_fork() noexcept;

  // Guards every list's live arrays, their views, the dying views and
  // ownership marks. Taken around fork() after the registry's lock, as
  // writers take it, so that the child does not inherit it held by a thread
  // that was destroying a view; except by a fork from a signal handler that
  // interrupted this very thread's bookkeeping, which leaves it to that
  // bookkeeping (it goes on in both processes and releases it).
  static OwnedLock books_;

  // The largest array (in entries) whose last view a growth's retire may
  // leave for the next change: about 1 KiB kept at most.
  static constexpr std::size_t kArraysParkedUpTo = 64;

  HazardDomain domain_;  // publishes the current View; null is the empty list

  // Writers' and destroyers' state, away from the line that walks load.
  alignas(64) Array* newest_ = nullptr;  // the newest live array; under books_
  // Views unused but not destroyed yet, their destruction having come on a
  // thread that was inside its own bookkeeping (a signal handler's walk, or
  // a fork handler's change). A stack.
  std::atomic<View*> deferred_{nullptr};
  // Views whose destruction is releasing what their array no longer holds,
  // from its first section of bookkeeping to its last; under books_. A
  // forked child finishes those that a thread that is gone was releasing.
  View* dying_ = nullptr;
};

// What walks read: the array's words up to a length, fixed for the view's
// life. Published by the domain, one per state of the list.
struct HandlerList::View final : HazardNode {
  View(Array& a, const Entry* w, std::size_t n) noexcept
      : HazardNode(&destroy), words(w), length(n), array(&a) {}

  // Storage for a view of `n` of the array's words. Throws std::bad_alloc.
  static View* make(Array& array, std::size_t n);
  // Takes the view out of its array's live views, shortens what the array
  // holds to the longest view left, and destroys the array with its last
  // view; then frees the view.
  static void destroy(HazardNode* node) noexcept;
  // destroy()'s releases from the `begun`th on, then its last bookkeeping
  // and frees (`releasing` says what).
  static void finish_destroy(HandlerList& list, View* view, std::size_t begun) noexcept;

  const Entry* const words;
  const std::size_t length;
  Array* const array;
  // The array's live views, shortest to longest; under books_.
  View* shorter = nullptr;
  View* longer = nullptr;
  View* next_deferred = nullptr;  // in list->deferred_
  // Once its destruction has done its first bookkeeping: what it releases.
  // Written under books_, then read by the destroying thread alone, or by a
  // forked child that finishes a dying view.
  struct Releasing {
    RemovedEntry* records = nullptr;  // counted down to nothing; a chain
    Array* keeper = nullptr;          // the keeper's references [from, to)
    std::size_t from = 0;
    std::size_t to = 0;
    bool finished = false;  // the array's last view: the array goes too
    bool dying = false;     // on list->dying_: there is something to release
    pthread_t destroyer{};  // the thread destroying it
    // Releases begun (by the destroying thread alone).
    std::size_t begun = 0;
    View* older_dying = nullptr;  // neighbours in list->dying_, under books_
    View* newer_dying = nullptr;
  } releasing;
};

// One allocation: the header, with the bookkeeping, which only writers and
// destroyers touch, then on lines of their own the words, which walks read,
// then the slots.
struct HandlerList::Array final {
  // What an entry's slot holds: in the current array, the list's reference
  // to a registered handler; in an older array, for an entry marked removed,
  // the record of its removal (null when a clearing removed it, which the
  // keeper's references stand for). Other slots of an older array hold
  // nothing: their references have moved on.
  union Slot {
    Slot() noexcept {}
    ~Slot() {}
    HandlerReference reference;
    RemovedEntry* removed;
  };

  Array(HandlerList& l, void* raw, std::size_t room) noexcept
      : list(&l), storage(raw), capacity(room) {}

  static constexpr std::size_t kLine = 64;

  static constexpr std::size_t max_size() noexcept {
    return (static_cast<std::size_t>(-1) / 2 - 5 * kLine - sizeof(Array)) /
           (sizeof(Entry) + sizeof(Slot));
  }
  // The room of the array that replaces a full one of `n` entries.
  static constexpr std::size_t grown_capacity(std::size_t n) noexcept {
    return n < 4 ? 4 : (n <= max_size() / 2 ? 2 * n : max_size());
  }
  // Storage for `capacity` entries, which the caller then fills. Throws
  // std::length_error or std::bad_alloc.
  static Array* allocate(HandlerList& list, std::size_t capacity);
  // Frees an array that is in no list and has no view.
  static void free_storage(Array* array) noexcept;

  // The lines that walks read here (the words; the view is an allocation
  // of its own) have an untouched line on each side: the one after the
  // header, which writers store to at every change, and the one after the
  // room's last word, ahead of the slots. Beside a
  // writer making 10,000 changes a second, readers kept 0.71 of their
  // throughput with the slots on the line right after the entries and 0.84
  // with this line between (AMD EPYC, 4 handlers, one to fourteen readers);
  // a store next to the lines that readers load cost them about as much as
  // a store to those lines.
  static constexpr std::size_t words_offset() noexcept {
    return (sizeof(Array) + kLine - 1) / kLine * kLine + kLine;
  }
  static constexpr std::size_t slots_offset(std::size_t capacity) noexcept {
    return (words_offset() + capacity * sizeof(Entry) + kLine - 1) / kLine * kLine + kLine;
  }
  Entry* entries() noexcept {
    return std::launder(reinterpret_cast<Entry*>(reinterpret_cast<char*>(this) + words_offset()));
  }
  Slot* slots() noexcept {
    return std::launder(
        reinterpret_cast<Slot*>(reinterpret_cast<char*>(this) + slots_offset(capacity)));
  }
  // Moves `n` references from slots to slots, leaving the source slots
  // holding nothing: two stores each, no count changed.
  static void move_references(Slot* from, Slot* to, std::size_t n) noexcept;
  // The index of the (k+1)th unmarked entry (k < unmarked).
  std::size_t unmarked_at(std::size_t k) noexcept;

  HandlerList* const list;
  void* const storage;           // what operator new returned
  const std::size_t capacity;    // the room, in entries
  std::size_t filled = 0;        // entries written; writers only
  // The rest under list->books_.
  Array* older = nullptr;  // neighbours in the live list
  Array* newer = nullptr;
  View* longest = nullptr;   // the longest live view; null once none is left
  std::size_t held = 0;      // its length: the entries this array holds
  std::size_t unmarked = 0;  // entries below `held` not marked removed
  std::size_t first_marked = static_cast<std::size_t>(-1);  // the lowest index marked
  // A clearing's: the array that keeps its references, and how many of
  // them (a prefix) this array holds. Null if no clearing marked it.
  Array* cleared_by = nullptr;
  std::size_t cleared_prefix = 0;
  // In the keeper: how many arrays (itself included) are yet to be
  // destroyed, and destroyers yet to release some of its references,
  // before its storage is freed.
  std::size_t clearing_holders = 0;
};

// The bounds are computed where they are asked for, not kept in members:
// kept, they would be stored beside the guard (which lives in memory for its
// destructor's sake) on every notification.
class HandlerList::Snapshot {
 public:
  [[gnu::always_inline]] explicit Snapshot(HandlerList& list) : guard_(list.domain_) {}
  const Entry* begin() const noexcept {
    const auto* view = static_cast<const View*>(guard_.get());
    return view != nullptr ? view->words : nullptr;
  }
  const Entry* end() const noexcept {
    const auto* view = static_cast<const View*>(guard_.get());
    return view != nullptr ? view->words + view->length : nullptr;
  }

 private:
  HazardDomain::Guard guard_;
};

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_HANDLER_LIST_H
