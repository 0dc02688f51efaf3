// The process-wide list of progress handlers: an immutable contiguous array
// of entries, replaced whole by writers (copy on write) and walked by readers
// without a lock under the protection of a HazardDomain.
//
// Each entry is one registration: the handler, and a flag that its removal
// sets. Arrays copied from one another share the registration, so a walk
// over an older array still sees that an entry was removed meanwhile and
// skips it, while a second registration of the same handler is unaffected.
#ifndef QVFS_GLOBALS_SRC_HANDLER_LIST_H
#define QVFS_GLOBALS_SRC_HANDLER_LIST_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "hazard_domain.h"
#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs::detail {

// One entry of the list, shared by every array that holds it and destroyed
// with the last of them, which drops the list's reference to the handler.
struct Registration {
  explicit Registration(const boost::shared_ptr<FSProgressCallback>& h) noexcept : handler(h) {}

  const boost::shared_ptr<FSProgressCallback> handler;
  // Set, under the registry's lock, when the entry is taken out. Stored and
  // loaded sequentially consistent; in the membarrier mode the retire that
  // follows every removal also makes it visible to every thread before the
  // removing call returns.
  std::atomic<bool> removed{false};
  std::atomic<std::uint32_t> arrays{1};  // arrays that hold this entry
};

class HandlerList {
 public:
  using Lock = boost::unique_lock<boost::mutex>;

  // What an array stores per entry: the handler's address beside its
  // registration, so that a walk reads both from the array's own line.
  struct Entry {
    FSProgressCallback* handler;
    Registration* registration;

    // Whether the entry is still in the list; checked just before each call.
    bool registered() const noexcept {
      return !registration->removed.load(std::memory_order_seq_cst);
    }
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
    Replaced(HazardDomain& domain, HazardNode* node) noexcept : domain_(&domain), node_(node) {}
    Replaced(Replaced&& other) noexcept : domain_(other.domain_), node_(other.node_) {
      other.node_ = nullptr;
    }
    Replaced& operator=(Replaced&& other) noexcept;
    ~Replaced() { reset(); }

   private:
    void reset() noexcept;

    HazardDomain* domain_ = nullptr;
    HazardNode* node_ = nullptr;
  };

  HandlerList() noexcept : domain_(asymmetric_fence_available()) {}
  HandlerList(const HandlerList&) = delete;
  HandlerList& operator=(const HandlerList&) = delete;
  // Not meant to run (the registry keeps its list for the process's whole
  // life); releases every entry still in the list if it does.
  ~HandlerList();

  // Writers: the caller holds the registry's lock, which serialises them.
  // Each either changes the list and returns the array it replaced, or
  // throws (std::bad_alloc, std::length_error) with the list as it was.
  [[nodiscard]] Replaced nolock_append(const Lock& lock,
                                       const boost::shared_ptr<FSProgressCallback>& handler);
  // Takes out the first entry whose handler is `target`; nothing if none is.
  [[nodiscard]] Replaced nolock_remove_first(const Lock& lock, const FSProgressCallback* target);
  [[nodiscard]] Replaced nolock_clear(const Lock& lock) noexcept;

 private:
  struct Array;

  Replaced nolock_publish(Array* next) noexcept;

  HazardDomain domain_;  // publishes the current Array; null is the empty list
};

// Header and entries in one allocation, so that a walk touches one block.
struct HandlerList::Array final : HazardNode {
  explicit Array(std::size_t n) noexcept : HazardNode(&destroy), size(n) {}

  static constexpr std::size_t max_size() noexcept {
    return (static_cast<std::size_t>(-1) - sizeof(Array)) / sizeof(Entry);
  }
  // Storage for `n` entries, which the caller then fills. Throws
  // std::length_error or std::bad_alloc.
  static Array* allocate(std::size_t n);
  // Drops the array's hold on each registration, destroying those that only
  // it held (front to back), then frees the array.
  static void destroy(HazardNode* node) noexcept;

  Entry* entries() noexcept { return std::launder(reinterpret_cast<Entry*>(this + 1)); }
  const Entry* entries() const noexcept {
    return std::launder(reinterpret_cast<const Entry*>(this + 1));
  }

  const std::size_t size;
};

class HandlerList::Snapshot {
 public:
  explicit Snapshot(HandlerList& list) : guard_(list.domain_) {
    if (const auto* array = static_cast<const Array*>(guard_.get())) {
      begin_ = array->entries();
      end_ = begin_ + array->size;
    }
  }
  const Entry* begin() const noexcept { return begin_; }
  const Entry* end() const noexcept { return end_; }

 private:
  HazardDomain::Guard guard_;
  const Entry* begin_ = nullptr;
  const Entry* end_ = nullptr;
};

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_HANDLER_LIST_H
