// Registration handles: each adds an entry of its own to the list, held
// through a forwarder, so that removing through the handle removes exactly
// that entry, and the forwarder's destruction tells waiters that the
// handler has stopped. While a strong handle is unblocked its entry calls
// the handler itself, at the cost of a direct registration; a tracked one
// calls the forwarder, which locks the weak_ptr first; a blocked one calls
// a shared no-op.
//
// Both the forwarder and the handle's state are made and destroyed here, in
// the library: once a waiting removal has returned, the thread that drops
// the forwarder runs only this library's code, so the module that made the
// handler may be unloaded.
#include "qvfs_globals/progress_registration.h"

#include <atomic>
#include <exception>
#include <mutex>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "child_safe_lock.h"
#include "no_destructor.h"
#include "owned_entries.h"
#include "probes.h"
#include "reader_records.h"

namespace qv::shared::fs {
namespace detail {

class FSRegistrationState;

namespace {

// What a blocked entry calls: one object for all, that lets every
// notification go on. Never destroyed: a walk may call it while the
// library's static objects are being destroyed.
class BlockedEntry final : public FSProgressCallback {
 public:
  bool notify_begin(void*, PROGRESS_TYPE, const char*, const char*) override { return true; }
  bool notify_begin_phase(void*, int, int, const char*) override { return true; }
  bool notify_pos(void*, std::int64_t, std::int64_t) override { return true; }
  bool notify_alive(void*) override { return true; }
  void notify_end(void*) override {}
};
NoDestructor<BlockedEntry> g_blocked_entry;

}  // namespace

// The entry's handler. Not copyable; never shared outside this file.
class Forwarder final : public FSProgressCallback,
                        public boost::enable_shared_from_this<Forwarder> {
 public:
  Forwarder(boost::shared_ptr<FSProgressCallback> target,
            const boost::weak_ptr<FSRegistrationState>& state) noexcept
      : direct_(target.get()), strong_(std::move(target)), state_(state) {}
  Forwarder(boost::weak_ptr<FSProgressCallback> target,
            const boost::weak_ptr<FSRegistrationState>& state) noexcept
      : weak_(std::move(target)), state_(state) {}
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ~Forwarder() override;

  bool notify_begin(void* context, PROGRESS_TYPE type, const char* text1,
                    const char* text2) override {
    return forward([&](FSProgressCallback& h) { return h.notify_begin(context, type, text1, text2); });
  }
  bool notify_begin_phase(void* context, int value1, int value2, const char* text) override {
    return forward(
        [&](FSProgressCallback& h) { return h.notify_begin_phase(context, value1, value2, text); });
  }
  bool notify_pos(void* context, std::int64_t value1, std::int64_t value2) override {
    return forward([&](FSProgressCallback& h) { return h.notify_pos(context, value1, value2); });
  }
  bool notify_alive(void* context) override {
    return forward([&](FSProgressCallback& h) { return h.notify_alive(context); });
  }
  void notify_end(void* context) override {
    forward([&](FSProgressCallback& h) {
      h.notify_end(context);
      return true;
    });
  }

  // blocks_ counts every block, which is all a call through the forwarder
  // reads; the handles' own are counted apart too, so that their unblock()
  // never ends a block object's. The counts change under the registry's
  // lock while the entry is in the list, together with what the entry calls
  // (callee()): the handle's state runs these there (change_count), so the
  // first block points the entry at the shared no-op before block()
  // returns, and a walk that reaches the entry after that calls nothing;
  // one that read the forwarder's address before (tracked) checks the
  // count. The entry's words and the count are stored sequentially
  // consistent, as the list's removal flag is, so a check after block()
  // returned sees it. Each answers whether it counted: a block only while
  // the handler can still be called.
  static bool count_block(Forwarder& f) noexcept {
    if (!f.target_alive()) return false;
    f.handle_blocks_.fetch_add(1, std::memory_order_relaxed);
    f.blocks_.fetch_add(1, std::memory_order_seq_cst);
    return true;
  }
  static bool count_unblock(Forwarder& f) noexcept {
    const std::uint32_t n = f.handle_blocks_.load(std::memory_order_relaxed);
    if (n == 0) return false;
    f.handle_blocks_.store(n - 1, std::memory_order_relaxed);
    f.blocks_.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }
  static bool count_add_block(Forwarder& f) noexcept {
    if (!f.target_alive()) return false;
    f.blocks_.fetch_add(1, std::memory_order_seq_cst);
    return true;
  }
  static bool count_remove_block(Forwarder& f) noexcept {
    f.blocks_.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }
  bool blocked() const noexcept { return blocks_.load(std::memory_order_seq_cst) != 0; }
  // What the entry calls: while blocked, nobody (the shared BlockedEntry);
  // else the handler itself when strong, this forwarder when tracked.
  const FSProgressCallback* callee() const noexcept {
    if (blocks_.load(std::memory_order_relaxed) != 0) return g_blocked_entry.get();
    return direct_ != nullptr ? direct_ : this;
  }
  // Whether a call could still reach the handler: strong, or tracked and alive.
  bool target_alive() const noexcept { return direct_ != nullptr || !weak_.expired(); }
  // Set once, before the entry is published.
  void set_entry_id(OwnedEntryId id) noexcept { entry_id_ = std::move(id); }

 private:
  template <typename Notify>
  bool forward(const Notify& notify) {
    if (blocks_.load(std::memory_order_seq_cst) != 0) return true;
    if (direct_ != nullptr) return notify(*direct_);
    const boost::shared_ptr<FSProgressCallback> target = weak_.lock();
    if (!target) {
      expire();
      return true;
    }
    return notify(*target);
  }

  // The tracked handler is gone: the entry takes itself out (a handler may
  // remove itself inside a notification). Only the first finder tries.
  void expire() noexcept;

  // The two fields every call reads first, beside the virtual table pointer
  // and the bases, in the object's first cache line.
  std::atomic<std::uint32_t> blocks_{0};
  FSProgressCallback* const direct_ = nullptr;  // the strong target, or null when tracked
  boost::shared_ptr<FSProgressCallback> strong_;
  boost::weak_ptr<FSProgressCallback> weak_;
  const boost::weak_ptr<FSRegistrationState> state_;
  std::atomic<bool> expired_{false};
  std::atomic<std::uint32_t> handle_blocks_{0};  // of blocks_, those of handles' block()
  OwnedEntryId entry_id_;  // this entry's name in the list, holding nothing alive
};

// What the copies of one handle share. Every field but the immutable ones is
// guarded by mutex_, and no reference that could be a last one is dropped
// while it is held (a handler's destructor may call its handle). The lock
// and the signal are a fork child's to use although a thread of the parent
// held or waited on them at the fork: the child's fork handler may destroy
// a forwarder, which signals here, and the child may wait on the handle.
//
// Nothing here holds a reference to the forwarder while it waits for the
// registry's lock: the registry is asked by the entry's name (entry_id_),
// and the forwarder's counts are changed there, where the list's own
// reference keeps it alive. A thread that a fork leaves behind in such a
// wait therefore keeps nothing alive in the child. A removal stores its
// status first and moves the references out only once the list has let go
// of the entry: one left half done (its thread gone, or stopped by a
// failure) is finished by the next removal or waiting removal.
class FSRegistrationState {
 public:
  enum class Status { connected, removed, released };

  explicit FSRegistrationState(boost::shared_ptr<FSProgressCallback> target) noexcept
      : target_(std::move(target)) {}
  explicit FSRegistrationState(boost::weak_ptr<FSProgressCallback> target) noexcept
      : weak_target_(std::move(target)) {}

  template <typename Target>
  static boost::shared_ptr<FSRegistrationState> make(Target target) {
    const auto state = boost::make_shared<FSRegistrationState>(target);
    // Made with the deleter that marks the list's owned entries (two
    // allocations, where make_shared would take one: only when a handle is
    // made).
    const boost::shared_ptr<Forwarder> forwarder(new Forwarder(std::move(target), state),
                                                 OwnedEntryDeleter());
    // All before the list publishes it.
    forwarder->set_entry_id(owned_entry_id(forwarder));
    state->entry_ = forwarder.get();
    state->entry_id_ = owned_entry_id(forwarder);
    state->forwarder_ = forwarder;
    state->weak_forwarder_ = forwarder;
    add_owned_entry(forwarder, forwarder->callee());
    return state;
  }

  // Whether the entry is in the list now: not removed or released through
  // a handle, nor taken out any other way (remove_all_handlers, the unload),
  // nor, when tracked, left without its handler. The list itself is asked,
  // so no notification need come by first.
  bool connected() {
    const std::lock_guard<ChildSafeLock> lock(mutex_);
    return listed();
  }

  boost::shared_ptr<FSProgressCallback> handler() {
    const std::lock_guard<ChildSafeLock> lock(mutex_);
    if (!listed()) return {};
    return target_ ? target_ : weak_target_.lock();
  }

  // Takes the entry out if connected, or finishes a removal left half done;
  // concurrent callers may each ask the list, which takes it out once.
  void remove() {
    {
      const std::lock_guard<ChildSafeLock> lock(mutex_);
      if (status_ == Status::connected) {
        status_ = Status::removed;
      } else if (status_ != Status::removed || !forwarder_) {
        return;
      }
    }
    try {
      remove_owned_entry(entry_id_);
    } catch (...) {
      {
        const std::lock_guard<ChildSafeLock> lock(mutex_);
        if (status_ == Status::removed && forwarder_) status_ = Status::connected;
      }
      stopped_changed_.changed();  // a waiter for this removal tries again
      throw;
    }
    boost::shared_ptr<Forwarder> forwarder;
    boost::shared_ptr<FSProgressCallback> target;
    const std::lock_guard<ChildSafeLock> lock(mutex_);
    forwarder.swap(forwarder_);
    target.swap(target_);
  }  // the references go here, after the lock (declared before it)

  // A tracked entry that took itself out: connected no more.
  void forget_expired() noexcept {
    boost::shared_ptr<Forwarder> forwarder;
    const std::lock_guard<ChildSafeLock> lock(mutex_);
    if (status_ == Status::connected) status_ = Status::removed;
    forwarder.swap(forwarder_);  // not the last reference: the notification holds the entry
  }

  void release() noexcept {
    boost::shared_ptr<Forwarder> forwarder;
    boost::shared_ptr<FSProgressCallback> target;
    const std::lock_guard<ChildSafeLock> lock(mutex_);
    if (status_ != Status::connected) return;
    status_ = Status::released;
    forwarder.swap(forwarder_);
    target.swap(target_);
  }  // the references go here, after the lock

  // Runs `count` on the forwarder under the registry's lock if its entry is
  // in the list (whether or not this handle still holds it), and points the
  // entry at what it calls then. Whether it counted.
  using Count = bool (*)(Forwarder&) noexcept;
  bool change_count(Count count) noexcept {
    Counting counting{entry_, count, false};
    try {
      (void)change_owned_entry(entry_id_, &Counting::apply, &counting);
    } catch (...) {
      // The registry's lock refused: only from a signal handler that
      // interrupted a change on this thread, where a handle's operations are
      // not for (progress_registration.h). The count still changes; the
      // entry keeps calling what it called.
      if (const auto forwarder = weak_forwarder_.lock()) counting.counted = count(*forwarder);
    }
    return counting.counted;
  }

  // Whether the entry is in the list and blocked.
  bool blocked() noexcept {
    Asking asking{entry_, false};
    try {
      (void)owned_entry_listed(entry_id_, &Asking::ask, &asking);
    } catch (...) {
      // Refused as in change_count: the forwarder's own account answers.
      if (const auto forwarder = weak_forwarder_.lock()) {
        asking.forwarder = forwarder.get();
        Asking::ask(&asking);
      }
    }
    return asking.blocked;
  }

  // The entry's address, as the list's probes name it (null once it is gone).
  const void* entry_address() const noexcept {
    return weak_forwarder_.expired() ? nullptr : entry_;
  }
  // The same while a tracer is attached to a wait's probes (null otherwise).
  const void* probe_address() const noexcept {
    if (!QVFS_PROBE_ENABLED(wait_begin) && !QVFS_PROBE_ENABLED(wait_end)) return nullptr;
    return entry_address();
  }
  // What is left until `deadline` (-1: none), for wait_begin.
  static std::int64_t probe_timeout_ns(
      const std::chrono::steady_clock::time_point* deadline) noexcept {
    if (deadline == nullptr || !QVFS_PROBE_ENABLED(wait_begin)) return -1;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               *deadline - std::chrono::steady_clock::now())
        .count();
  }

  // From the forwarder's destructor, after it let go of the handler.
  void signal_stopped() noexcept {
    {
      const std::lock_guard<ChildSafeLock> lock(mutex_);
      stopped_ = true;
    }
    stopped_changed_.changed();
  }

  // Removes, then waits for the forwarder's end until `deadline` (or without
  // end when null).
  FSProgressRegistration::WAIT_RESULT remove_and_wait(
      const std::chrono::steady_clock::time_point* deadline) {
    const probe::WaitSpan span(probe_address(), probe_timeout_ns(deadline));
    for (;;) {
      remove();
      for (;;) {
        std::uint32_t token = 0;
        {
          const std::lock_guard<ChildSafeLock> lock(mutex_);
          if (stopped_) return span.end(FSProgressRegistration::WAIT_STOPPED);
          if (status_ == Status::released)
            return span.end(FSProgressRegistration::WAIT_NOTHING_HELD);
          // Connected again (another thread's removal failed), or a
          // removal left half done: remove again.
          if (status_ == Status::connected || forwarder_) break;
          token = stopped_changed_.token();
        }
        if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline)
          return span.end(FSProgressRegistration::WAIT_TIMED_OUT);
        stopped_changed_.wait(token, deadline);
      }
    }
  }

  // Whether there is anything to wait for.
  bool ever_removed_or_connected() {
    const std::lock_guard<ChildSafeLock> lock(mutex_);
    return status_ != Status::released;
  }

 private:
  // What change_count and blocked() hand the registry, which calls them
  // under its lock while the entry is in the list (so entry_ is alive).
  struct Counting {
    Forwarder* forwarder;
    Count count;
    bool counted;
    static const FSProgressCallback* apply(void* self) noexcept {
      auto& c = *static_cast<Counting*>(self);
      c.counted = c.count(*c.forwarder);
      return c.forwarder->callee();
    }
  };
  struct Asking {
    Forwarder* forwarder;
    bool blocked;
    static void ask(void* self) noexcept {
      auto& a = *static_cast<Asking*>(self);
      a.blocked = a.forwarder->target_alive() && a.forwarder->blocked();
    }
  };

  // Under mutex_. The registry's lock is taken inside it (never the other
  // way round: nothing done under the registry's lock locks a state).
  bool listed() const noexcept {
    return status_ == Status::connected && (target_ || !weak_target_.expired()) &&
           listed_in_registry();
  }

  // Whether the entry is in the list. Where the registry's lock is refused
  // (a signal handler that interrupted a change on this thread), the
  // handle's own account answers.
  bool listed_in_registry() const noexcept {
    try {
      return owned_entry_listed(entry_id_);
    } catch (...) {
      return true;
    }
  }

  ChildSafeLock mutex_;
  ChildSafeSignal stopped_changed_;  // stopped_ or status_ changed
  Status status_ = Status::connected;
  bool stopped_ = false;
  boost::shared_ptr<Forwarder> forwarder_;  // while connected, and while a removal is under way
  boost::shared_ptr<FSProgressCallback> target_;  // the strong target, as forwarder_
  const boost::weak_ptr<FSProgressCallback> weak_target_;
  // Set once, before publication.
  boost::weak_ptr<Forwarder> weak_forwarder_;
  Forwarder* entry_ = nullptr;  // dereferenced only where the list keeps it alive
  OwnedEntryId entry_id_;       // the entry's name in the list
};

Forwarder::~Forwarder() {
  // The handler goes first (its destructor runs here when nothing else owned
  // it); only then may a waiter learn that it has stopped.
  strong_.reset();
  weak_.reset();
  if (const auto state = state_.lock()) state->signal_stopped();
}

void Forwarder::expire() noexcept {
  if (expired_.exchange(true, std::memory_order_relaxed)) return;
  QVFS_PROBE1(tracked_expired, this);
  try {
    if (const auto state = state_.lock()) state->forget_expired();
    remove_owned_entry(entry_id_);
  } catch (const std::exception&) {
    // No memory for the shorter list, or the registry's mutex failed: the
    // entry stays, and is only skipped from now on.
  }
}

}  // namespace detail

namespace {

bool is_dispatcher(const FSProgressCallback* p) { return p == &FSProgressCallback::get_dispatcher(); }

// The handle's opaque pointer always holds an FSRegistrationState.
detail::FSRegistrationState* state(const boost::shared_ptr<void>& p) noexcept {
  return static_cast<detail::FSRegistrationState*>(p.get());
}

}  // namespace

FSProgressRegistration::FSProgressRegistration(boost::shared_ptr<FSProgressCallback> handler) {
  if (!handler || is_dispatcher(handler.get())) return;
  FSProgressCallback* const target = handler.get();
  state_ = detail::FSRegistrationState::make(std::move(handler));
  QVFS_PROBE3(handle_added, state(state_)->entry_address(), target, 0);
}

FSProgressRegistration::FSProgressRegistration(boost::weak_ptr<FSProgressCallback> handler) {
  const boost::shared_ptr<FSProgressCallback> alive = handler.lock();
  if (!alive || is_dispatcher(alive.get())) return;
  state_ = detail::FSRegistrationState::make(std::move(handler));
  QVFS_PROBE3(handle_added, state(state_)->entry_address(), alive.get(), 1);
}

bool FSProgressRegistration::connected() const noexcept {
  return state_ && state(state_)->connected();
}

boost::shared_ptr<FSProgressCallback> FSProgressRegistration::handler() const {
  return state_ ? state(state_)->handler() : boost::shared_ptr<FSProgressCallback>();
}

void FSProgressRegistration::reset() {
  if (state_) state(state_)->remove();
}

void FSProgressRegistration::release() noexcept {
  if (state_) state(state_)->release();
}

// Blocks count only while the entry is in the list: once it is gone, by any
// way out, there is nothing left to block, and nothing reports blocked.
void FSProgressRegistration::block() const noexcept {
  if (!state_) return;
  (void)state(state_)->change_count(&detail::Forwarder::count_block);
  QVFS_PROBE1(registration_blocked, state(state_)->entry_address());
}

void FSProgressRegistration::unblock() const noexcept {
  if (!state_) return;
  (void)state(state_)->change_count(&detail::Forwarder::count_unblock);
  QVFS_PROBE1(registration_unblocked, state(state_)->entry_address());
}

bool FSProgressRegistration::add_block_object() const noexcept {
  return state_ && state(state_)->change_count(&detail::Forwarder::count_add_block);
}

void FSProgressRegistration::remove_block_object() const noexcept {
  if (state_) (void)state(state_)->change_count(&detail::Forwarder::count_remove_block);
}

bool FSProgressRegistration::blocked() const noexcept {
  return state_ && state(state_)->blocked();
}

namespace {

// Whether this thread is inside one of the library's releases (a removal's,
// a clearing's, the unload's, or the end of a walk that let go of an array):
// what that release still holds (the forwarder of a registration behind the
// one whose handler is being destroyed, or an array whose destruction is put
// off to the end of the release) is let go only once it returns, so a wait
// for it here would wait for this thread itself.
bool inside_release() noexcept { return detail::in_release(); }

}  // namespace

FSProgressRegistration::WAIT_RESULT FSProgressRegistration::reset_and_wait() {
  return reset_and_wait_for_ns(INT64_MAX);
}

FSProgressRegistration::WAIT_RESULT FSProgressRegistration::reset_and_wait_for_ns(
    std::int64_t timeout_ns) {
  if (inside_notification()) return WAIT_INSIDE_NOTIFICATION;
  if (!state_ || !state(state_)->ever_removed_or_connected()) return WAIT_NOTHING_HELD;
  if (inside_release()) {
    state(state_)->remove();
    return WAIT_REMOVED_NOT_WAITED;
  }
  // Beyond a century the deadline would overflow the clock: wait without one.
  constexpr std::int64_t kCentury = std::int64_t{100} * 365 * 24 * 3600 * 1000000000;
  if (timeout_ns >= kCentury) return state(state_)->remove_and_wait(nullptr);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(timeout_ns > 0 ? timeout_ns : 0));
  return state(state_)->remove_and_wait(&deadline);
}

bool FSProgressRegistration::can_wait() noexcept {
  return !inside_notification() && !inside_release();
}

bool FSProgressRegistration::inside_notification() noexcept {
  return detail::thread_has_open_guard();
}

}  // namespace qv::shared::fs
