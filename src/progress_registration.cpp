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
#include <condition_variable>
#include <exception>
#include <mutex>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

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
  // lock, together with what the entry calls (callee()): so the first
  // block points the entry at the shared no-op before block() returns, and
  // a walk that reaches the entry after that calls nothing; one that read
  // the forwarder's address before (tracked) checks the count. The entry's
  // words and the count are stored sequentially consistent, as the list's
  // removal flag is, so a check after block() returned sees it.
  void block() noexcept { change(&Forwarder::counted_block); }
  void unblock() noexcept { change(&Forwarder::counted_unblock); }
  void add_block() noexcept { change(&Forwarder::counted_add_block); }
  void remove_block() noexcept { change(&Forwarder::counted_remove_block); }
  bool blocked() const noexcept { return blocks_.load(std::memory_order_seq_cst) != 0; }
  // What the entry calls: while blocked, nobody (the shared BlockedEntry);
  // else the handler itself when strong, this forwarder when tracked.
  const FSProgressCallback* callee() const noexcept {
    if (blocks_.load(std::memory_order_relaxed) != 0) return g_blocked_entry.get();
    return direct_ != nullptr ? direct_ : this;
  }
  // Whether a call could still reach the handler: strong, or tracked and alive.
  bool target_alive() const noexcept { return direct_ != nullptr || !weak_.expired(); }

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

  using Change = const FSProgressCallback* (*)(void*) noexcept;
  void change(Change counted) noexcept {
    try {
      (void)change_owned_entry(shared_from_this(), counted, this);
    } catch (...) {
      // The registry's lock refused: only from a signal handler that
      // interrupted a change on this thread, where a handle's operations are
      // not for (progress_registration.h). The count still changes; the
      // entry keeps calling what it called.
      (void)counted(this);
    }
  }
  static const FSProgressCallback* counted_block(void* self) noexcept {
    auto& f = *static_cast<Forwarder*>(self);
    f.handle_blocks_.fetch_add(1, std::memory_order_relaxed);
    f.blocks_.fetch_add(1, std::memory_order_seq_cst);
    return f.callee();
  }
  static const FSProgressCallback* counted_unblock(void* self) noexcept {
    auto& f = *static_cast<Forwarder*>(self);
    const std::uint32_t n = f.handle_blocks_.load(std::memory_order_relaxed);
    if (n != 0) {
      f.handle_blocks_.store(n - 1, std::memory_order_relaxed);
      f.blocks_.fetch_sub(1, std::memory_order_seq_cst);
    }
    return f.callee();
  }
  static const FSProgressCallback* counted_add_block(void* self) noexcept {
    auto& f = *static_cast<Forwarder*>(self);
    f.blocks_.fetch_add(1, std::memory_order_seq_cst);
    return f.callee();
  }
  static const FSProgressCallback* counted_remove_block(void* self) noexcept {
    auto& f = *static_cast<Forwarder*>(self);
    f.blocks_.fetch_sub(1, std::memory_order_seq_cst);
    return f.callee();
  }

  // The two fields every call reads first, beside the virtual table pointer
  // and the bases, in the object's first cache line.
  std::atomic<std::uint32_t> blocks_{0};
  FSProgressCallback* const direct_ = nullptr;  // the strong target, or null when tracked
  boost::shared_ptr<FSProgressCallback> strong_;
  boost::weak_ptr<FSProgressCallback> weak_;
  const boost::weak_ptr<FSRegistrationState> state_;
  std::atomic<bool> expired_{false};
  std::atomic<std::uint32_t> handle_blocks_{0};  // of blocks_, those of handles' block()
};

// What the copies of one handle share. Every field but the immutable ones is
// guarded by mutex_, and no reference that could be a last one is dropped
// while it is held (a handler's destructor may call its handle).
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
    state->forwarder_ = forwarder;
    state->weak_forwarder_ = forwarder;  // before the list publishes it
    add_owned_entry(forwarder, forwarder->callee());
    return state;
  }

  // Whether the entry is in the list now: not removed or released through
  // a handle, nor taken out any other way (remove_all_handlers, the unload),
  // nor, when tracked, left without its handler. The list itself is asked,
  // so no notification need come by first.
  bool connected() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return listed();
  }

  boost::shared_ptr<FSProgressCallback> handler() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!listed()) return {};
    return target_ ? target_ : weak_target_.lock();
  }

  // Takes the entry out if connected; the first of concurrent callers does.
  void remove() {
    boost::shared_ptr<Forwarder> forwarder;
    boost::shared_ptr<FSProgressCallback> target;
    if (!disconnect(Status::removed, forwarder, target)) return;
    try {
      // `forwarder` is held meanwhile: its count names nothing else.
      remove_owned_entry(forwarder);
    } catch (...) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        status_ = Status::connected;
        forwarder_.swap(forwarder);
        target_.swap(target);
      }
      stopped_changed_.notify_all();  // a waiter for this removal tries again
      throw;
    }
  }  // the references go here, outside the lock

  // A tracked entry that took itself out: connected no more.
  void forget_expired() noexcept {
    boost::shared_ptr<Forwarder> forwarder;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == Status::connected) status_ = Status::removed;
    forwarder.swap(forwarder_);  // not the last reference: the notification holds the entry
  }

  void release() noexcept {
    boost::shared_ptr<Forwarder> forwarder;
    boost::shared_ptr<FSProgressCallback> target;
    (void)disconnect(Status::released, forwarder, target);
  }  // the references go here, outside the lock

  boost::shared_ptr<Forwarder> forwarder() const noexcept { return weak_forwarder_.lock(); }

  // The forwarder while its entry is in the list, whether this handle still
  // holds it or has released it; null once the entry is gone by any way out
  // (a tracked one's included). The list itself is asked, as connected() does.
  boost::shared_ptr<Forwarder> listed_forwarder() const noexcept {
    boost::shared_ptr<Forwarder> forwarder = weak_forwarder_.lock();
    if (forwarder && !(forwarder->target_alive() && listed_in_registry(forwarder)))
      forwarder.reset();
    return forwarder;
  }

  // The entry's address, as the list's probes name it, while a tracer is
  // attached to a wait's probes (null otherwise, or once it is gone).
  const void* probe_address() const noexcept {
    if (!QVFS_PROBE_ENABLED(wait_begin) && !QVFS_PROBE_ENABLED(wait_end)) return nullptr;
    return weak_forwarder_.lock().get();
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
      const std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    stopped_changed_.notify_all();
  }

  // Removes, then waits for the forwarder's end until `deadline` (or without
  // end when null).
  FSProgressRegistration::WAIT_RESULT remove_and_wait(
      const std::chrono::steady_clock::time_point* deadline) {
    const probe::WaitSpan span(probe_address(), probe_timeout_ns(deadline));
    for (;;) {
      remove();
      std::unique_lock<std::mutex> lock(mutex_);
      const auto settled = [this] { return stopped_ || status_ != Status::removed; };
      if (deadline == nullptr) {
        stopped_changed_.wait(lock, settled);
      } else if (!stopped_changed_.wait_until(lock, *deadline, settled)) {
        return span.end(FSProgressRegistration::WAIT_TIMED_OUT);
      }
      if (stopped_) return span.end(FSProgressRegistration::WAIT_STOPPED);
      if (status_ == Status::released) return span.end(FSProgressRegistration::WAIT_NOTHING_HELD);
      // Connected again: another thread's removal failed; remove again.
    }
  }

  // Whether there is anything to wait for.
  bool ever_removed_or_connected() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return status_ != Status::released;
  }

 private:
  // Under mutex_. The registry's lock is taken inside it (never the other
  // way round: nothing done under the registry's lock locks a state).
  bool listed() const noexcept {
    return status_ == Status::connected && (target_ || !weak_target_.expired()) &&
           listed_in_registry(forwarder_);
  }

  // Whether the forwarder's entry is in the list. Where the registry's lock
  // is refused (a signal handler that interrupted a change on this thread),
  // the handle's own account answers.
  static bool listed_in_registry(const boost::shared_ptr<Forwarder>& forwarder) noexcept {
    try {
      return owned_entry_listed(forwarder);
    } catch (...) {
      return true;
    }
  }

  // If connected: marks the state `next` and moves the handle's references
  // into the caller's locals, which drop them after the lock is released.
  // Whether it was connected.
  bool disconnect(Status next, boost::shared_ptr<Forwarder>& forwarder,
                  boost::shared_ptr<FSProgressCallback>& target) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != Status::connected) return false;
    status_ = next;
    forwarder.swap(forwarder_);
    target.swap(target_);
    return true;
  }

  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  Status status_ = Status::connected;
  bool stopped_ = false;
  boost::shared_ptr<Forwarder> forwarder_;  // while connected
  boost::shared_ptr<FSProgressCallback> target_;  // the strong target, while connected
  const boost::weak_ptr<FSProgressCallback> weak_target_;
  boost::weak_ptr<Forwarder> weak_forwarder_;  // set once, before publication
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
    remove_owned_entry(shared_from_this());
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
  QVFS_PROBE3(handle_added, state(state_)->forwarder().get(), target, 0);
}

FSProgressRegistration::FSProgressRegistration(boost::weak_ptr<FSProgressCallback> handler) {
  const boost::shared_ptr<FSProgressCallback> alive = handler.lock();
  if (!alive || is_dispatcher(alive.get())) return;
  state_ = detail::FSRegistrationState::make(std::move(handler));
  QVFS_PROBE3(handle_added, state(state_)->forwarder().get(), alive.get(), 1);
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
  if (const auto forwarder = state(state_)->listed_forwarder()) forwarder->block();
  QVFS_PROBE1(registration_blocked, state(state_)->forwarder().get());
}

void FSProgressRegistration::unblock() const noexcept {
  if (!state_) return;
  if (const auto forwarder = state(state_)->forwarder()) forwarder->unblock();
  QVFS_PROBE1(registration_unblocked, state(state_)->forwarder().get());
}

bool FSProgressRegistration::add_block_object() const noexcept {
  if (!state_) return false;
  const auto forwarder = state(state_)->listed_forwarder();
  if (!forwarder) return false;
  forwarder->add_block();
  return true;
}

void FSProgressRegistration::remove_block_object() const noexcept {
  if (!state_) return;
  if (const auto forwarder = state(state_)->forwarder()) forwarder->remove_block();
}

bool FSProgressRegistration::blocked() const noexcept {
  if (!state_) return false;
  const auto forwarder = state(state_)->listed_forwarder();
  return forwarder && forwarder->blocked();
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
