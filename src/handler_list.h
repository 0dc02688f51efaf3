// The process-wide list of progress handlers: an immutable contiguous array
// of entries, replaced whole by writers (copy on write) and walked by readers
// without a lock under the protection of a HazardDomain.
//
// What a walk reads, and what writers write
// -----------------------------------------
// A walk reads the array's header and its words: one per entry, the
// handler's address, whose low bit is set once the entry is removed. Writers
// copy the words of the current array into the next one and write nothing
// else that a walk reads, except that low bit on removal.
//
// The removal rule. An entry is one registration: a second registration of
// the same handler is another entry. A walk over an older array skips an
// entry removed meanwhile, so a removal sets the bit in every array that is
// still live (published, or retired and not yet destroyed) and holds the
// entry. Which arrays those are follows from the order of entries, which
// stand in registration order. A live array's entries that are not marked
// are the registrations still in the list that were added before it was
// published: the first u of the current array's entries, u being how many
// of its entries are unmarked (kept in its books). So the entry at index i
// of the current array is in exactly the live arrays with u > i, which are
// the newest ones, and is the (i+1)th unmarked entry of each.
//
// A registration's lifetime. Beside the words, on lines of their own that
// walks never load, each array has a slot per entry. In the current array
// an entry's slot holds the list's reference to the handler (one word: the
// handler's address is in the entry's word). A copy moves the references it
// keeps from the old array's slots to the new one's, two plain stores each:
// it changes no count and writes nothing on a line that walks load. What a
// change takes out of the list stays held until no array that holds it can
// be walked:
// - A removal moves the entry's reference into a record of its own with the
//   number of live arrays that hold the entry, and points the entry's slot
//   in each of them at it. Each of those arrays counts it down when it is
//   destroyed; the last releases the reference.
// - A clearing leaves every reference in the array it replaced, the keeper.
//   The live arrays that hold entries then each hold a prefix of the
//   keeper's entries, the longer the newer, and note its length. When the
//   newest of them still left is destroyed, the references past the prefix
//   of the next one left are released; the last one left frees the keeper.
// So a registered handler costs two words (its entry and its slot) in the
// current array, and nothing besides.
// The array an addition replaces holds only what the new one holds, and no
// record: unless a change marks one of its entries before its retire,
// nothing but its memory waits for its destruction, so a small one is
// retired with the next change's barrier (HazardDomain::park) instead of
// paying one of its own. A change that marks an entry of an array is
// followed by its own retire, which takes the parked array with it.
// The live list, the marks' counts and the records are kept under a small
// mutex of the list's own, taken by a writer while it changes the list and
// by whichever thread destroys an array; references are released after it
// is released, since releasing one may destroy a handler whose destructor
// calls the registry. A thread never waits for that mutex while it holds it
// itself: an array whose last walk ends in a signal handler that
// interrupted the thread's own bookkeeping is destroyed when that
// bookkeeping ends (or by the next change or destruction), and a writer
// inside a fork handler, on the thread that took the mutex for the fork,
// uses it as held; a fork from a signal handler that interrupted the
// thread's own bookkeeping leaves the mutex to that bookkeeping (OwnedLock
// tells who holds it). Records live in blocks of cells that are kept for
// reuse while any is in use.
#ifndef QVFS_GLOBALS_SRC_HANDLER_LIST_H
#define QVFS_GLOBALS_SRC_HANDLER_LIST_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "atomic_ref.h"
#include "handler_reference.h"
#include "hazard_domain.h"
#include "owned_lock.h"
#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs::detail {

// A removed entry's reference, held until the last live array that holds
// the entry is destroyed. Walks never read it.
struct RemovedEntry {
  RemovedEntry(HandlerReference&& r, std::size_t n) noexcept : reference(std::move(r)), holders(n) {}

  HandlerReference reference;
  std::size_t holders;  // live arrays holding the entry; under HandlerList's books_
};

class HandlerList {
 public:
  using Lock = boost::unique_lock<boost::mutex>;

  // One word of an array: the handler's address, and in the low bit whether
  // the entry has been removed. The bit is loaded sequentially consistent,
  // and stored so by a removal (released by a clearing, which stores many);
  // in the membarrier mode the retire that follows every change also makes
  // it visible to every thread before the changing call returns.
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

  // An array taken out of the list by a writer. Its destructor retires it,
  // which may destroy handlers: keep it alive until the writer's lock is
  // released.
  class Replaced {
   public:
    Replaced() noexcept = default;
    // `may_wait`: the array holds nothing the list does not, and is small;
    // its retire may share the next change's barrier.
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
  // life, and arrays still held refer to it); releases every entry still in
  // the list if it does.
  ~HandlerList();

  // Writers: the caller holds the registry's lock, which serialises them.
  // Each either changes the list and returns the array it replaced, or
  // throws (std::bad_alloc, std::length_error) with the list as it was.
  [[nodiscard]] Replaced nolock_append(const Lock& lock,
                                       const boost::shared_ptr<FSProgressCallback>& handler);
  // Takes out the first entry whose handler is `target`; nothing if none is.
  [[nodiscard]] Replaced nolock_remove_first(const Lock& lock, const FSProgressCallback* target);
  [[nodiscard]] Replaced nolock_clear(const Lock& lock) noexcept;

  // In a forked child, once the records of the parent's other threads are
  // forgotten: releases what no walk holds any more, including the arrays
  // that another thread had replaced and not yet retired, had in hand in a
  // pass, or was about to destroy (handler_list.cpp says what is kept).
  void release_in_child() noexcept;

  // The static object that frees the registrations' storage at unload
  // (handler_list.cpp).
  struct ReleaseCellsAtUnload;

 private:
  struct Array;

  Replaced clear_under_books() noexcept;
  // The retire of an array that an addition replaced (Replaced::reset).
  void retire_after_addition(Array* array) noexcept;
  void link_newest(Array* array) noexcept;
  // Destroys the arrays whose destruction was put off (see Array::destroy).
  void destroy_deferred() noexcept;
  static void end_fork() noexcept;

  // Guards every list's live arrays and ownership marks. Taken around
  // fork() after the registry's lock, as writers take it, so that the child
  // does not inherit it held by a thread that was destroying an array;
  // except by a fork from a signal handler that interrupted this very
  // thread's bookkeeping, which leaves it to that bookkeeping (it goes on in
  // both processes and releases it).
  static OwnedLock books_;

  // The largest array (in entries) that an addition's retire may leave for
  // the next change: about 1 KiB kept at most.
  static constexpr std::size_t kArraysParkedUpTo = 64;

  HazardDomain domain_;  // publishes the current Array; null is the empty list

  // Writers' and destroyers' state, away from the line that walks load.
  alignas(64) Array* newest_ = nullptr;  // the newest live array; under books_
  // Arrays unused but not destroyed yet, their destruction having come on a
  // thread that was inside its own bookkeeping (a signal handler's walk, or
  // a fork handler's change). A stack.
  std::atomic<Array*> deferred_{nullptr};
  // Arrays unlinked from the live list whose destruction is releasing
  // references; under books_. A forked child finishes those that a thread
  // that is gone was releasing.
  Array* dying_ = nullptr;
};

// One allocation: the header and the words, which walks read, then on lines
// of their own the slots and the bookkeeping, which only writers and
// destroyers touch.
struct HandlerList::Array final : HazardNode {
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

  struct Books {
    HandlerList* list;
    void* storage;           // what operator new returned
    Array* older = nullptr;  // neighbours in the live list, under list->books_
    Array* newer = nullptr;
    Array* next_deferred = nullptr;  // in list->deferred_
    // While its destruction releases references (see HandlerList::dying_):
    // neighbours in list->dying_, what it releases, and how many of those
    // releases have begun (written by the destroying thread alone, read by
    // a forked child that finishes them).
    Array* older_dying = nullptr;
    Array* newer_dying = nullptr;
    Array* releasing_keeper = nullptr;
    std::size_t releasing_records = 0;
    std::size_t releasing_from = 0;
    std::size_t releasing_to = 0;
    std::size_t releases_begun = 0;
    std::size_t unmarked = 0;  // entries not marked removed
    std::size_t first_marked = static_cast<std::size_t>(-1);  // the lowest index marked
    // A clearing's: the array that keeps its references, and how many of
    // them (a prefix) this array holds. Null if no clearing marked it.
    Array* cleared_by = nullptr;
    std::size_t cleared_prefix = 0;
    // In the keeper: how many arrays (itself included) are yet to be
    // destroyed before its storage is freed.
    std::size_t clearing_holders = 0;
  };

  Array(HandlerList& list, void* storage, std::size_t n) noexcept;

  static constexpr std::size_t max_size() noexcept {
    return (static_cast<std::size_t>(-1) / 2 - 5 * kLine - sizeof(Array) - sizeof(Books)) /
           (sizeof(Entry) + sizeof(Slot));
  }
  // Storage for `n` entries, which the caller then fills. Throws
  // std::length_error or std::bad_alloc.
  static Array* allocate(HandlerList& list, std::size_t n);
  // Unlinks the array from the live list, counts down or releases what it
  // holds, then frees it.
  static void destroy(HazardNode* node) noexcept;
  // Frees an array that is in no list (destroy's last step).
  static void free_storage(Array* array) noexcept;
  // Destroy's releases from the `begun`th on, then its last bookkeeping and
  // frees (books().releasing_* say what).
  static void finish_destroy(Array* array, std::size_t begun) noexcept;

  Entry* entries() noexcept { return std::launder(reinterpret_cast<Entry*>(this + 1)); }
  const Entry* entries() const noexcept {
    return std::launder(reinterpret_cast<const Entry*>(this + 1));
  }
  Slot* slots() noexcept {
    return std::launder(reinterpret_cast<Slot*>(reinterpret_cast<char*>(this) + slots_offset(size)));
  }
  Books& books() noexcept {
    return *std::launder(reinterpret_cast<Books*>(reinterpret_cast<char*>(this) +
                                                  books_offset(size)));
  }
  // Moves `n` references from slots to slots, leaving the source slots
  // holding nothing: two stores each, no count changed.
  static void move_references(Slot* from, Slot* to, std::size_t n) noexcept;
  // The index of the (k+1)th unmarked entry (k < books().unmarked).
  std::size_t unmarked_at(std::size_t k) noexcept;

  static constexpr std::size_t kLine = 64;
  // The lines that walks read (the header and the entries) have an
  // untouched line on each side: the one before the header, and the one
  // after the entries, ahead of the slots and the books, which writers
  // store to at every change. Beside a writer making 10,000 changes a
  // second, readers kept 0.71 of their throughput with the slots on the
  // line right after the entries and 0.84 with this line between (AMD EPYC,
  // 4 handlers, one to fourteen readers); a store next to the lines that
  // readers load cost them about as much as a store to those lines.
  static constexpr std::size_t slots_offset(std::size_t n) noexcept {
    return (sizeof(Array) + n * sizeof(Entry) + kLine - 1) / kLine * kLine + kLine;
  }
  static constexpr std::size_t books_offset(std::size_t n) noexcept {
    return slots_offset(n) + n * sizeof(Slot);
  }

  const std::size_t size;
};

// The bounds are computed where they are asked for, not kept in members:
// kept, they would be stored beside the guard (which lives in memory for its
// destructor's sake) on every notification.
class HandlerList::Snapshot {
 public:
  [[gnu::always_inline]] explicit Snapshot(HandlerList& list) : guard_(list.domain_) {}
  const Entry* begin() const noexcept {
    const auto* array = static_cast<const Array*>(guard_.get());
    return array != nullptr ? array->entries() : nullptr;
  }
  const Entry* end() const noexcept {
    const auto* array = static_cast<const Array*>(guard_.get());
    return array != nullptr ? array->entries() + array->size : nullptr;
  }

 private:
  HazardDomain::Guard guard_;
};

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_HANDLER_LIST_H
