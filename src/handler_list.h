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
// entry. A registration appears in exactly the arrays published from the one
// that added it (its `added_in` sequence number) until its removal: among
// the live arrays, which are kept in a list ordered by sequence number,
// those are the ones at or after `added_in`, up to the array the removal
// replaced, and the entry's index in each is found by a binary search on
// `added_in` (entries stand in registration order).
//
// A registration's lifetime. Beside the words, out of the walks' way, each
// array keeps its entries' Registration objects, which hold the list's
// reference to the handler. While the entry is registered, the list owns the
// registration. Its removal gives it to the array the removal replaced,
// which is then the newest live array holding it; when an array is
// destroyed, each registration it owns goes to the next older live array if
// that one holds it too (sequence number at or after `added_in`), and is
// freed otherwise: no array that holds it is left to walk. So a copy touches
// no registration, and destroying an array touches only the ones it owns.
// The array an addition replaces owned none when it was replaced (it was
// the newest) and holds only what the new one holds, so unless a newer
// array's destruction has passed it a registration since, nothing but its
// memory waits for its destruction: a small one is then retired with the
// next change's barrier (HazardDomain::park) instead of paying one of its
// own, and one that is passed a registration while parked is retired then.
// The live list and the ownership marks are kept under a small mutex of the
// list's own, taken by a writer while it changes the list and by whichever
// thread destroys an array; registrations are freed after it is released,
// since freeing one may destroy a handler whose destructor calls the registry.
// A thread never waits for that mutex while it holds it itself: an array
// whose last walk ends in a signal handler that interrupted the thread's own
// bookkeeping is destroyed when that bookkeeping ends (or by the next change
// or destruction), and a writer inside a fork handler, on the thread that
// took the mutex for the fork, uses it as held. Registrations live in blocks
// of cells that are kept for reuse while any is in use.
#ifndef QVFS_GLOBALS_SRC_HANDLER_LIST_H
#define QVFS_GLOBALS_SRC_HANDLER_LIST_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "hazard_domain.h"
#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs::detail {

// One registration: the list's reference to its handler, and the sequence
// number of the array that added it. Walks never read it.
struct Registration {
  Registration(const boost::shared_ptr<FSProgressCallback>& h, std::uint64_t seq) noexcept
      : handler(h), added_in(seq) {}

  const boost::shared_ptr<FSProgressCallback> handler;
  const std::uint64_t added_in;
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
          std::atomic_ref<std::uintptr_t>(const_cast<std::uintptr_t&>(word))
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
  // that another thread had replaced and not yet retired.
  void release_in_child() noexcept { domain_.release_in_child(); }

  // The static object that frees the registrations' storage at unload
  // (handler_list.cpp).
  struct ReleaseCellsAtUnload;

 private:
  struct Array;

  Replaced clear_under_books() noexcept;
  // The retire of an array that an addition replaced (Replaced::reset).
  void retire_after_addition(Array* array) noexcept;
  void link_newest(Array* array) noexcept;
  static void mark_removed_in_live_arrays(Array* current, std::size_t index) noexcept;
  // Destroys the arrays whose destruction was put off (see Array::destroy).
  void destroy_deferred() noexcept;
  static void end_fork() noexcept;

  // Guards every list's live arrays and ownership marks. Taken around
  // fork() after the registry's lock, as writers take it, so that the child
  // does not inherit it held by a thread that was destroying an array.
  static std::mutex books_;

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
  std::uint64_t last_seq_ = 0;  // of the last array made; under the registry's lock
};

// One allocation: the header and the words, which walks read, then on lines
// of their own the registrations and the bookkeeping, which only writers and
// destroyers touch.
struct HandlerList::Array final : HazardNode {
  // Low bit of an owners() word: this array is to release that registration.
  static constexpr std::uintptr_t kOwned = 1;

  struct Books {
    HandlerList* list;
    void* storage;           // what operator new returned
    Array* older = nullptr;  // neighbours in the live list, under list->books_
    Array* newer = nullptr;
    Array* next_deferred = nullptr;  // in list->deferred_
    std::size_t owned = 0;   // registrations this array is to release
    std::size_t first_owned = 0;  // the index of the first of them
  };

  Array(HandlerList& list, void* storage, std::size_t n, std::uint64_t s) noexcept;

  static constexpr std::size_t max_size() noexcept {
    return (static_cast<std::size_t>(-1) / 2 - 3 * kLine - sizeof(Array) - sizeof(Books)) /
           (2 * sizeof(std::uintptr_t));
  }
  // Storage for `n` entries, which the caller then fills. Throws
  // std::length_error or std::bad_alloc.
  static Array* allocate(HandlerList& list, std::size_t n, std::uint64_t seq);
  // Unlinks the array from the live list, passes on or releases what it
  // owns, then frees it.
  static void destroy(HazardNode* node) noexcept;
  // Frees an array that is in no list (destroy's last step).
  static void free_storage(Array* array) noexcept;

  Entry* entries() noexcept { return std::launder(reinterpret_cast<Entry*>(this + 1)); }
  const Entry* entries() const noexcept {
    return std::launder(reinterpret_cast<const Entry*>(this + 1));
  }
  // Registration addresses, with kOwned in the low bit.
  std::uintptr_t* owners() noexcept {
    return std::launder(reinterpret_cast<std::uintptr_t*>(reinterpret_cast<char*>(this) +
                                                          owners_offset(size)));
  }
  Books& books() noexcept {
    return *std::launder(reinterpret_cast<Books*>(reinterpret_cast<char*>(this) +
                                                  books_offset(size)));
  }
  static Registration* registration(std::uintptr_t owner) noexcept {
    return reinterpret_cast<Registration*>(owner & ~kOwned);
  }
  // Makes the array the one to release the registration at `index`.
  void take(std::size_t index) noexcept;
  // The index of `r`'s entry, which the array holds.
  std::size_t find(const Registration* r) noexcept;

  static constexpr std::size_t kLine = 64;
  static constexpr std::size_t owners_offset(std::size_t n) noexcept {
    return (sizeof(Array) + n * sizeof(Entry) + kLine - 1) / kLine * kLine;
  }
  static constexpr std::size_t books_offset(std::size_t n) noexcept {
    return owners_offset(n) + n * sizeof(std::uintptr_t);
  }

  const std::size_t size;
  const std::uint64_t seq;  // order of publication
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
