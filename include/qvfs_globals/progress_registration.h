/// @file
/// Registration handles: a host's hold on one entry of the process-wide list
/// of progress handlers.
///
/// @code
/// namespace fs = qv::shared::fs;
/// fs::FSProgressRegistration bar(boost::make_shared<MyBar>());   // added
/// {
///   const fs::FSProgressBlock quiet(bar);   // not called meanwhile, keeps its place
///   ...
/// }
/// if (bar.reset_and_wait() != fs::FSProgressRegistration::WAIT_STOPPED) ...
/// @endcode
///
/// A module that dlclose may unload registers through the scoped forms, with
/// their default end (scoped_progress_handler.h says why and what it costs).
///
/// What a handle promises:
///  - Its own entry, exactly. A handle adds an entry of its own, which the
///    list holds through a small private forwarder; removing through the
///    handle takes out that entry and no other, whatever other entries the
///    same handler object has. remove_handler(handler) on the handler itself
///    finds no entry of a handle (it takes out only what add_handler added);
///    remove_all_handlers takes handles' entries out too.
///  - Cost. While a strong handle is unblocked its entry calls the handler
///    itself, as a direct registration does; a tracked one calls the
///    forwarder, which locks the weak_ptr first (one lock and release per
///    call); a blocked one calls a shared no-op.
///    block(), unblock(), a block object's start and end, connected(),
///    handler() and blocked() take the registry's lock for a moment (never
///    held while a handler runs), and look the entry up: O(list length).
///  - Threads. Every operation of one handle may be called from several
///    threads at once (assignment and swap excepted): of two concurrent
///    removals exactly one removes. Copies of a handle name the same
///    registration. Destroying a handle removes nothing (FSScopedProgressHandler
///    and FSProgressRegistrationGroup do).
///  - Block. While blocked (block() more often than unblock(), or an
///    FSProgressBlock that still blocks), the entry keeps its place in the list and is
///    not called, by any notification (notify_end included) that reaches it
///    after block() returned; it answers true. Nested blocks count. A call that
///    had passed the check before block() returned runs to its end.
///  - Tracking. A handle made from a boost::weak_ptr holds its handler
///    weakly: while the handler lives, notifications reach it; once it is gone
///    the entry answers true, is never called again, and the first
///    notification that finds it gone takes the entry out of the list (should
///    that removal fail, for want of memory, the entry is only skipped).
///  - Removal. reset() takes the entry out and returns without waiting. A
///    notification whose check comes after reset() returned never calls it; a
///    call that passed its check just before may still begin, on another
///    thread, after reset() returned.
///  - Wait. reset_and_wait() removes the entry and returns once no call of
///    the handler can be running or start any more: the forwarder has been
///    destroyed, after it let go of the handler, so the handler's destructor
///    has run by then if nothing else owned it. It never waits on a thread that
///    is inside a notification (a handler, or code a handler calls): there it
///    returns WAIT_INSIDE_NOTIFICATION and leaves the registration as it was,
///    because the call it would wait for may be the caller's own, or may be
///    waiting for the caller. Nor does it wait on a thread that is inside one
///    of the library's own releases: a handler's destructor run by a removal,
///    by remove_all_handlers, by the end of a notification that let go of an
///    entry, or by the unload (process exit, dlclose of the library). What
///    that release still holds (the entries behind the one being released)
///    is let go only once it returns, so the wait would be for the caller
///    itself. There it removes the entry and returns WAIT_REMOVED_NOT_WAITED
///    at once: the forwarder is destroyed when that release, or the last walk
///    of another thread that holds the entry, lets go of it. The timed form
///    answers the same, at once. It answers with a status rather than an
///    exception because it is mostly called from destructors.
///  - fork(). In a child made by fork(), every handle of the parent may be
///    used and waited on, whatever another thread of the parent was doing
///    with it at the fork (asking, blocking, removing or waiting): none of
///    them holds the handle's lock or its forwarder in the child, and a
///    removal that one left half done is finished by the child's next
///    removal or waiting removal. A group's own lock is a std::mutex, held
///    for a moment and never while the registry's lock is waited for: a
///    child finds it held only where a thread of the parent was stopped
///    inside one of those moments. A child made without the fork handlers
///    (_Fork(), a fork or clone system call) may call only
///    async-signal-safe functions, which a handle's operations are not.
///  - release() lets go without removing: the entry stays in the list, with
///    its handler, until it is removed some other way (remove_all_handlers,
///    unload, or its tracked handler's end).
///  - Signal handlers. A signal handler may notify through the dispatcher
///    (get_dispatcher() and its five notifications take no lock and allocate
///    nothing once the thread has notified before). It should change
///    nothing: add_handler, remove_handler and remove_all_handlers allocate
///    and lock, and a handle's operations lock its state. A registry change
///    made by a signal handler that interrupted a registry change on the same
///    thread is detected and refused: it throws boost::lock_error with the
///    code EDEADLK and changes nothing, rather than wait for ever for the
///    change it interrupted (throwing allocates, in the signal handler).
///  - Failures: a removal throws what remove_handler throws (std::bad_alloc,
///    boost::lock_error, boost::thread_resource_error) and the handle then
///    still holds its registration; making a handle throws what add_handler
///    throws, and std::bad_alloc.
#ifndef QVFS_GLOBALS_PROGRESS_REGISTRATION_H
#define QVFS_GLOBALS_PROGRESS_REGISTRATION_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "qvfs_globals/export.h"
#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs {

/// A handle on one entry of the process-wide list: the entry is the handle's
/// own (a private forwarder that calls the handler), and the file's
/// description states what a handle promises. Copies name the same
/// registration; destroying a handle removes nothing.
class QVFS_GLOBALS_API FSProgressRegistration {
 public:
  /// What a waiting removal found.
  enum WAIT_RESULT : std::int32_t {
    WAIT_STOPPED = 0,              ///< Removed; no call of the handler runs or can start.
    WAIT_TIMED_OUT = 1,            ///< Removed, but a call may still be running.
    WAIT_INSIDE_NOTIFICATION = 2,  ///< Refused: the caller is inside a notification; nothing changed.
    WAIT_NOTHING_HELD = 3,         ///< Empty or released handle: nothing to remove or wait for.
    WAIT_REMOVED_NOT_WAITED = 4,   ///< Removed; not waited: the caller is inside a release (see Wait).
  };

  /// What FSScopedProgressHandler and FSProgressRegistrationGroup do when
  /// they end: remove and wait (their default: only removing where the wait
  /// would be for the calling thread, inside a notification or a release),
  /// or remove only. See scoped_progress_handler.h for what the wait costs
  /// and how a module registers and unloads.
  enum END_POLICY : std::int32_t {
    END_REMOVE = 0,           ///< Remove the entry, without waiting.
    END_REMOVE_AND_WAIT = 1,  ///< Remove the entry and wait until no call of the handler runs.
  };

  /// Holds nothing.
  FSProgressRegistration() noexcept = default;

  /// Adds an entry that calls `handler`, held strongly. An empty pointer or
  /// the dispatcher adds nothing, and the handle then holds nothing.
  /// @throws what FSProgressCallback::add_handler throws, and std::bad_alloc;
  /// nothing is added then.
  explicit FSProgressRegistration(boost::shared_ptr<FSProgressCallback> handler);

  /// Adds an entry that calls `handler` while it lives (see Tracking in the
  /// file's description). An expired pointer, or the dispatcher, adds
  /// nothing. @throws as the strong form.
  explicit FSProgressRegistration(boost::weak_ptr<FSProgressCallback> handler);

  /// Refused when compiled: a handle takes a boost::shared_ptr (or
  /// boost::weak_ptr), which says who owns the handler; a raw pointer does not.
  template <typename Handler>
  explicit FSProgressRegistration(Handler* handler) {
    static_assert(!std::is_same_v<Handler, Handler>,
                  "qvfs_globals: register a boost::shared_ptr or boost::weak_ptr to the handler (boost::make_shared<Handler>(...)), not a raw pointer");
    static_cast<void>(handler);
  }

  /// The strong form, for a pointer to a derived handler type.
  template <typename Handler, typename = std::enable_if_t<std::is_base_of_v<FSProgressCallback, Handler> &&
                                                         !std::is_same_v<FSProgressCallback, Handler>>>
  explicit FSProgressRegistration(boost::shared_ptr<Handler> handler)
      : FSProgressRegistration(boost::shared_ptr<FSProgressCallback>(std::move(handler))) {}
  /// The tracking form, for a pointer to a derived handler type.
  template <typename Handler, typename = std::enable_if_t<std::is_base_of_v<FSProgressCallback, Handler> &&
                                                         !std::is_same_v<FSProgressCallback, Handler>>>
  explicit FSProgressRegistration(boost::weak_ptr<Handler> handler)
      : FSProgressRegistration(boost::weak_ptr<FSProgressCallback>(std::move(handler))) {}

  /// A copy names the same registration.
  FSProgressRegistration(const FSProgressRegistration&) noexcept = default;
  /// Takes over the registration; the moved-from handle holds nothing.
  FSProgressRegistration(FSProgressRegistration&&) noexcept = default;
  /// Names the registration `other` names; the one named before is left as it is.
  FSProgressRegistration& operator=(const FSProgressRegistration& other) noexcept = default;
  /// Takes over `other`'s registration; the one named before is left as it is.
  FSProgressRegistration& operator=(FSProgressRegistration&& other) noexcept = default;
  /// Removes nothing: the entry stays until removed (FSScopedProgressHandler
  /// and FSProgressRegistrationGroup remove at their end).
  ~FSProgressRegistration() = default;

  /// Exchanges the registrations two handles name.
  void swap(FSProgressRegistration& other) noexcept { state_.swap(other.state_); }

  /// Handles compare by the registration they name: copies are equal, and
  /// every handle that holds nothing equals every other. The order is
  /// arbitrary but total and stable, for ordered containers; std::hash
  /// agrees with ==.
  friend bool operator==(const FSProgressRegistration& a, const FSProgressRegistration& b) noexcept {
    return a.state_ == b.state_;
  }
  /// An order of registrations, arbitrary but total and stable.
  friend bool operator<(const FSProgressRegistration& a, const FSProgressRegistration& b) noexcept {
    return std::less<const void*>()(a.state_.get(), b.state_.get());
  }
  /// A hash of the registration named, equal for equal handles.
  std::size_t hash() const noexcept { return std::hash<const void*>()(state_.get()); }

  /// Whether the entry was added and this handle (or a copy) has neither
  /// removed nor released it, nor has a tracked entry taken itself out.
  bool connected() const noexcept;

  /// The handler while connected (a tracked one only while it lives), else
  /// empty.
  boost::shared_ptr<FSProgressCallback> handler() const;

  /// Takes the entry out, without waiting; nothing if not connected.
  /// @throws what FSProgressCallback::remove_handler throws; the handle then
  /// still holds its registration.
  void reset();

  /// Lets go of the registration without removing it. Blocks still counted
  /// stay until unblocked (an FSProgressBlock made before still unblocks).
  void release() noexcept;

  /// Blocks in place; counts. unblock() without a matching block() does
  /// nothing. Both do nothing once the entry is gone.
  /// The handle's own blocks: unblock() ends one block() of a handle of this
  /// registration, never an FSProgressBlock's; without a block() left to
  /// end it does nothing. blocked() counts both kinds.
  void block() const noexcept;
  /// Ends one block() of a handle of this registration (see block()).
  void unblock() const noexcept;
  /// Whether the entry is blocked, by handles' blocks or block objects.
  bool blocked() const noexcept;

  /// Removes the entry if connected, then waits until the handler has
  /// stopped running (see Wait in the file's description); also waits for a
  /// removal made before, through this handle or a copy.
  /// @throws what reset() throws.
  [[nodiscard]] WAIT_RESULT reset_and_wait();

  /// As reset_and_wait(), waiting at most `timeout_ns` nanoseconds (zero or
  /// less: does not wait). After WAIT_TIMED_OUT a later call waits again.
  [[nodiscard]] WAIT_RESULT reset_and_wait_for_ns(std::int64_t timeout_ns);

  /// As reset_and_wait_for_ns(), with a std::chrono duration; one too long
  /// for a count of nanoseconds waits without end.
  template <typename Rep, typename Period>
  [[nodiscard]] WAIT_RESULT reset_and_wait_for(std::chrono::duration<Rep, Period> timeout) {
    // Longer than a count of nanoseconds can hold: without end.
    if (std::chrono::duration<double, std::nano>(timeout).count() >= 9.2e18)
      return reset_and_wait_for_ns(INT64_MAX);
    return reset_and_wait_for_ns(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  }

  /// Whether the calling thread may wait: false inside a notification and
  /// inside one of the library's releases (see Wait).
  static bool can_wait() noexcept;

  /// Whether the calling thread is inside a notification (a handler, or code
  /// a handler calls), where a waiting removal is refused.
  static bool inside_notification() noexcept;

 private:
  friend class FSProgressBlock;
  // A block object's block: one more block, which only remove_block_object
  // ends. Whether the entry was there to block.
  bool add_block_object() const noexcept;
  void remove_block_object() const noexcept;

  // The state the copies share. Its type is the library's own and is not
  // named here, so that its layout stays out of the binary interface.
  boost::shared_ptr<void> state_;  // changed only by assignment and swap
};

/// Exchanges the registrations two handles name.
inline void swap(FSProgressRegistration& a, FSProgressRegistration& b) noexcept { a.swap(b); }

/// Blocks a registration for its own lifetime, on every path out of a scope,
/// or until its unblock(). Its block is its own: it ends only by this
/// object's unblock() or destruction, never by the handle's unblock() (which
/// ends only blocks made with the handle's block()) nor by another block
/// object. Blocks of every kind add up: the entry is called again once none
/// is left. Its operations are for one thread at a time; several block
/// objects of one registration may live on several threads.
class FSProgressBlock {
 public:
  /// Blocks `registration`'s entry until this object's unblock() or end;
  /// blocks nothing if the entry is gone.
  explicit FSProgressBlock(const FSProgressRegistration& registration) noexcept
      : registration_(registration), blocking_(registration_.add_block_object()) {}
  /// Not copyable: the block is this object's own.
  FSProgressBlock(const FSProgressBlock&) = delete;
  /// Not assignable: the block is this object's own.
  FSProgressBlock& operator=(const FSProgressBlock&) = delete;
  /// Ends this object's block, if it still blocks.
  ~FSProgressBlock() { unblock(); }

  /// Ends this object's block now; once only.
  void unblock() noexcept {
    if (std::exchange(blocking_, false)) registration_.remove_block_object();
  }
  /// Whether this object still blocks (false if the entry was gone when it
  /// was made, or after unblock()).
  bool blocking() const noexcept { return blocking_; }

 private:
  const FSProgressRegistration registration_;
  bool blocking_;
};

/// Many registrations of one owner, removed together: by reset(), by a
/// waiting removal, and by the destructor (as `end` says: by default it
/// removes and waits, as FSScopedProgressHandler does, which makes a static
/// group safe across a module's dlclose). Every operation may be called
/// from several threads at once.
class FSProgressRegistrationGroup {
 public:
  /// What a waiting removal found: FSProgressRegistration::WAIT_RESULT.
  using WAIT_RESULT = FSProgressRegistration::WAIT_RESULT;

  /// An empty group; `end` is what its destructor does.
  explicit FSProgressRegistrationGroup(
      FSProgressRegistration::END_POLICY end = FSProgressRegistration::END_REMOVE_AND_WAIT) noexcept
      : end_(end) {}
  /// Not copyable: the group's registrations are its own.
  FSProgressRegistrationGroup(const FSProgressRegistrationGroup&) = delete;
  /// Not assignable: the group's registrations are its own.
  FSProgressRegistrationGroup& operator=(const FSProgressRegistrationGroup&) = delete;

  /// Removes every entry of the group (and waits, with END_REMOVE_AND_WAIT;
  /// only removing where the wait is refused). A removal that throws from
  /// here ends the program, as any exception leaving a destructor does: call
  /// reset() first where that must not be.
  ~FSProgressRegistrationGroup() {
    if (end_ == FSProgressRegistration::END_REMOVE_AND_WAIT &&
        reset_and_wait() != FSProgressRegistration::WAIT_INSIDE_NOTIFICATION)
      return;
    reset();
  }

  /// Adds a registration of `handler` (a boost::shared_ptr: strong; a
  /// boost::weak_ptr: tracked) and returns a copy of its handle, to block it
  /// or take it out alone.
  /// @throws what the handle's constructor throws, or std::bad_alloc; nothing
  /// is added then.
  template <typename Target>
  FSProgressRegistration add(Target handler) {
    FSProgressRegistration registration(std::move(handler));
    try {
      change_with_room(1, [&] { registrations_.push_back(registration); });
    } catch (...) {
      registration.reset();
      throw;
    }
    return registration;
  }

  /// Takes one member's entry out of the list and out of the group, without
  /// waiting, by its handle (or a copy of it). False, changing nothing, when
  /// the handle is no member. Throws what reset() throws, and then keeps it.
  bool remove(const FSProgressRegistration& member) {
    if (member == FSProgressRegistration()) return false;
    FSProgressRegistration taken;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if (*it == member) {
          taken = *it;
          registrations_.erase(it);
          break;
        }
      }
    }
    if (taken == FSProgressRegistration()) return false;
    try {
      taken.reset();
    } catch (...) {
      std::vector<FSProgressRegistration> back{taken};
      give_back(back, 0, 1);
      throw;
    }
    return true;
  }

  /// How many entries of this group are still connected.
  /// @throws std::bad_alloc
  std::size_t size() const {
    // The members are asked outside the group's lock: each asks the
    // registry, whose lock a fork holds (see change_with_room). Their copy
    // is made under it into room made before.
    std::vector<FSProgressRegistration> members;
    for (;;) {
      std::size_t wanted = 0;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        wanted = registrations_.size();
        if (wanted <= members.capacity()) {
          members.assign(registrations_.begin(), registrations_.end());
          break;
        }
      }
      members.reserve(wanted);
    }
    std::size_t n = 0;
    for (const auto& r : members) n += r.connected() ? 1 : 0;
    return n;
  }

  /// Takes out every entry of this group, without waiting. When a removal
  /// throws, the registrations not yet removed stay in the group.
  void reset() {
    std::vector<FSProgressRegistration> taken = take();
    remove_all(taken);
  }

  /// Takes out every entry, then waits until none of their handlers runs (and
  /// none that an earlier timed-out wait left). Inside a notification:
  /// refused, nothing changes. Inside a release of the library's: removes
  /// every entry and answers WAIT_REMOVED_NOT_WAITED without waiting (see
  /// Wait in the file's description).
  [[nodiscard]] WAIT_RESULT reset_and_wait() { return remove_and_wait(nullptr); }

  /// As reset_and_wait(), waiting at most `timeout` in all; WAIT_TIMED_OUT
  /// keeps the entries still waited for, removed, for a later wait.
  template <typename Rep, typename Period>
  [[nodiscard]] WAIT_RESULT reset_and_wait_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    return remove_and_wait(&deadline);
  }

 private:
  std::vector<FSProgressRegistration> take() {
    std::vector<FSProgressRegistration> taken;
    const std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(registrations_);
    return taken;
  }

  // Runs `change`, which adds at most `extra` registrations, under the
  // group's lock, once registrations_ has room for them. Nothing allocates
  // or frees under the lock, and nothing there waits for the registry:
  // fork() holds the allocator's locks and the registry's while it forks,
  // and a thread of the parent stopped waiting for one of them with the
  // group locked would leave the child's group locked for good. The room
  // is made outside the lock, and the old storage freed after it.
  // @throws std::bad_alloc, with nothing changed
  template <typename Change>
  void change_with_room(std::size_t extra, const Change& change) {
    for (;;) {
      std::vector<FSProgressRegistration> room;
      std::size_t wanted = 0;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (registrations_.capacity() - registrations_.size() >= extra) {
          change();
          return;
        }
        wanted = 2 * (registrations_.size() + extra);
      }
      room.reserve(wanted);
      const std::lock_guard<std::mutex> lock(mutex_);
      if (registrations_.size() + extra <= room.capacity()) {
        for (auto& r : registrations_) room.push_back(std::move(r));
        registrations_.swap(room);
        change();
        return;  // the lock goes first, then `room` with the old storage
      }
    }
  }

  // Puts registrations [first, last) back; where even that fails for want
  // of memory, they are released (their entries stay in the list).
  void give_back(std::vector<FSProgressRegistration>& taken, std::size_t first,
                 std::size_t last) noexcept {
    try {
      change_with_room(last - first, [&] {
        for (std::size_t i = first; i < last; ++i) registrations_.push_back(taken[i]);
      });
    } catch (...) {
      for (std::size_t i = first; i < last; ++i) taken[i].release();
    }
  }

  // Every entry out first, so that none is called while waiting for another.
  void remove_all(std::vector<FSProgressRegistration>& taken) {
    for (std::size_t i = 0; i < taken.size(); ++i) {
      try {
        taken[i].reset();
      } catch (...) {
        give_back(taken, i, taken.size());
        throw;
      }
    }
  }

  // TIMED_OUT, if any member's wait timed out; else REMOVED_NOT_WAITED, if
  // any member was only removed (inside a release); else STOPPED.
  WAIT_RESULT remove_and_wait(const std::chrono::steady_clock::time_point* deadline) {
    if (FSProgressRegistration::inside_notification())
      return FSProgressRegistration::WAIT_INSIDE_NOTIFICATION;
    std::vector<FSProgressRegistration> taken = take();
    remove_all(taken);
    WAIT_RESULT result = FSProgressRegistration::WAIT_STOPPED;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      WAIT_RESULT r;
      if (deadline == nullptr) {
        r = taken[i].reset_and_wait();
      } else {
        const auto left = *deadline - std::chrono::steady_clock::now();
        r = taken[i].reset_and_wait_for(left < left.zero() ? left.zero() : left);
      }
      if (r == FSProgressRegistration::WAIT_TIMED_OUT) {
        result = r;
        give_back(taken, i, i + 1);  // kept, removed, for a later wait
      } else if (r == FSProgressRegistration::WAIT_REMOVED_NOT_WAITED &&
                 result == FSProgressRegistration::WAIT_STOPPED) {
        result = r;
      }
    }
    return result;
  }

  mutable std::mutex mutex_;
  std::vector<FSProgressRegistration> registrations_;
  const FSProgressRegistration::END_POLICY end_;
};

}  // namespace qv::shared::fs

/// Hashes a handle as FSProgressRegistration::hash() does, so that handles
/// may key unordered containers.
template <>
struct std::hash<qv::shared::fs::FSProgressRegistration> {
  /// The handle's hash().
  std::size_t operator()(const qv::shared::fs::FSProgressRegistration& r) const noexcept {
    return r.hash();
  }
};

#endif  // QVFS_GLOBALS_PROGRESS_REGISTRATION_H
