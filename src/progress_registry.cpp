// The registry of progress handlers and the dispatcher that forwards every
// notification to them, with the library's static objects of progress
// notification.
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/mutex.hpp>

#include <pthread.h>

#include <cerrno>
#include <type_traits>

#include "child_safe_lock.h"
#include "handler_list.h"
#include "no_destructor.h"
#include "probes.h"
#include "reader_records.h"
#include "owned_entries.h"
#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs {

namespace probe = detail::probe;

// The object behind get_dispatcher(). It holds no state: it walks the
// process-wide list, which lives beside it.
class FSProgressDispatcher final : public FSProgressCallback {
 public:
  ~FSProgressDispatcher() override;
  bool notify_begin(void* context, PROGRESS_TYPE type, const char* text1,
                    const char* text2) override;
  bool notify_begin_phase(void* context, int value1, int value2, const char* text) override;
  bool notify_pos(void* context, std::int64_t value1, std::int64_t value2) override;
  bool notify_alive(void* context) override;
  void notify_end(void* context) override;
};

namespace {

// Created at load in this order, and never destroyed: a reporter still
// running on another thread while the process exits, or another library's
// static destructor, may notify or call the registry after this library's
// static destruction has begun, and must find them working.
// The dispatcher is in static storage rather than on the heap: nothing of
// it is left behind when the library is unmapped.
detail::NoDestructor<FSProgressDispatcher> dispatcher_holder;
detail::NoDestructor<boost::mutex> handler_list_mutex;
detail::NoDestructor<detail::HandlerList> handler_list;

// fork(), from any state of any thread, in both fence modes:
//  - prepare (on the forking thread): take the registry's lock and the
//    page-protection barrier's, so that the child never inherits either
//    held by a thread it does not have;
//  - parent: release both;
//  - child: forget the records of the parent's other threads first, then
//    release the locks, then run a pass, so that what only those threads
//    held (lists replaced while they walked them) is released there and then.
// While the forking thread holds the locks, the registry's operations on that
// thread (another library's fork handler that adds or removes a handler,
// whichever order the handlers were registered in) use the list without
// taking them again.
// fork() from a signal handler: a handler that interrupted a release on its
// thread (an array's destruction holding the list's bookkeeping lock, or a
// retire inside the page-protection barrier) forks without waiting for
// itself: the prepare handlers leave a lock that this very thread holds to
// the code they interrupted, which goes on in both processes and releases
// it. Not supported: a signal handler that forks while it interrupted
// add_handler, remove_handler or remove_all_handlers on its thread, which
// hold the registry's lock (the prepare handler would wait for it for ever),
// nor, in a fork from inside the bookkeeping, another library's fork
// handler that changes the list.
QVFS_THREAD_LOCAL detail::ThreadLocal<detail::Atomic<bool>> t_forking{false};

void lock_registry_before_fork() noexcept {
  pthread_mutex_lock(handler_list_mutex->native_handle());
  detail::prepare_fences_for_fork();
  t_forking.store(true, std::memory_order_relaxed);
}
void unlock_registry_in_parent() noexcept {
  t_forking.store(false, std::memory_order_relaxed);
  detail::fences_after_fork();
  pthread_mutex_unlock(handler_list_mutex->native_handle());
}
void release_in_child() noexcept {
  detail::fork_generation_begins();  // the parent's threads' handle locks are free to take
  detail::forget_other_threads_in_child();
  t_forking.store(false, std::memory_order_relaxed);
  detail::fences_after_fork();
  pthread_mutex_unlock(handler_list_mutex->native_handle());
  handler_list->release_in_child();
}
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(&lock_registry_before_fork, &unlock_registry_in_parent, &release_in_child);

// Whether this thread is inside a change of the list (from just before it
// takes the registry's lock to just after it releases it). A change that
// finds it set was made by a signal handler that interrupted this thread's
// own change: the mutex is not recursive, and waiting for it would wait for
// the interrupted change, for ever. It is refused instead.
QVFS_THREAD_LOCAL detail::ThreadLocal<detail::Atomic<bool>> t_changing{false};

class ChangingMark {
 public:
  explicit ChangingMark(bool adopted) : armed_(!adopted) {
    if (!armed_) return;
    if (t_changing.load(std::memory_order_relaxed))
      throw boost::lock_error(EDEADLK,
                              "qvfs_globals: registry change from a signal handler that "
                              "interrupted a registry change on the same thread");
    t_changing.store(true, std::memory_order_relaxed);
    detail::compiler_fence();  // set before the lock is taken, as a signal handler sees it
  }
  ~ChangingMark() {
    if (!armed_) return;
    detail::compiler_fence();
    t_changing.store(false, std::memory_order_relaxed);
  }
  ChangingMark(const ChangingMark&) = delete;
  ChangingMark& operator=(const ChangingMark&) = delete;

 private:
  const bool armed_;
};

// The registry's lock, or, on the forking thread while fork() runs, the
// lock that thread already holds. Refuses (boost::lock_error, EDEADLK) a
// change nested in this thread's own change by a signal handler.
class RegistryLock {
 public:
  RegistryLock()
      : adopted_(t_forking.load(std::memory_order_relaxed)),
        mark_(adopted_),
        lock_(adopted_ ? boost::unique_lock<boost::mutex>(*handler_list_mutex, boost::adopt_lock)
                       : boost::unique_lock<boost::mutex>(*handler_list_mutex)) {}
  ~RegistryLock() {
    if (adopted_) (void)lock_.release();  // still held: the fork handler releases it
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  const boost::unique_lock<boost::mutex>& get() const noexcept { return lock_; }

 private:
  const bool adopted_;
  const ChangingMark mark_;  // outlives the lock: cleared after the unlock
  boost::unique_lock<boost::mutex> lock_;
};

// At unload (the last static object, so the first to go): releases the
// list's entries, which destroys every handler that only the list held, and
// notifies nobody. The list itself stays, empty: a notification made after
// this answers true, and a handler added after this is not released.
// Around it, reader records taken from then on are for one guard (a handler
// destructor may notify, perhaps on a thread that never did), and the
// records' thread-exit key is deleted before the code it calls is unmapped.
struct ReleaseEntriesAtUnload {
  ReleaseEntriesAtUnload() = default;
  ReleaseEntriesAtUnload(const ReleaseEntriesAtUnload&) = delete;
  ReleaseEntriesAtUnload& operator=(const ReleaseEntriesAtUnload&) = delete;
  ~ReleaseEntriesAtUnload() {
    detail::begin_reader_records_unload();
    try {
      FSProgressCallback::remove_all_handlers();
    } catch (...) {
      // Only a mutex that cannot be locked throws here; the entries then
      // stay until the process ends.
    }
    detail::end_reader_records_unload();
  }
};
const ReleaseEntriesAtUnload release_entries_at_unload;

// Calls `notify` on each entry of the list as it stood when the notification
// began and that is still registered when its turn comes, front to back,
// until one answers false.
//
// Two entries a turn, each with a call site of its own. With one call a
// turn, the same code on the same data ran at either of two steady speeds,
// switching between them every second or so (on an AMD Zen 5 VM: 24 or
// 32 ns at 16 handlers, 100 or 135 ns at 64), whatever its alignment; two
// calls a turn ran at about the faster one throughout. An entry's
// registration is still read only once the call before it has returned.
// The three tests are written out: through a shared lambda GCC 12 moved the
// second call out of the loop's straight line.
template <typename Notify>
bool forward_until_false(const Notify& notify) {
  const detail::HandlerList::Snapshot handlers(*handler_list);
  const auto* entry = handlers.begin();
  const auto* const end = handlers.end();
  for (; end - entry >= 2; entry += 2) {
    if (FSProgressCallback* h = entry[0].registered_handler(); h != nullptr && !notify(*h)) return false;
    if (FSProgressCallback* h = entry[1].registered_handler(); h != nullptr && !notify(*h)) return false;
  }
  if (entry != end)
    if (FSProgressCallback* h = entry->registered_handler(); h != nullptr && !notify(*h)) return false;
  return true;
}

// A notification while a tracer is attached to the veto probe: the same
// walk as forward_until_false(), one entry a turn, that names the handler
// answering false. Out of line, with the arguments by value: the common walk
// pays one test of the probe's semaphore for it, and its loop stays as it
// is (a probe at the loop's exits moved them, and slowed it by a tenth at
// 16 handlers; the lambda passed by reference would have its captures
// reloaded at every call).
template <typename... Args>
[[gnu::noinline]] bool forward_traced(detail::probe::Notification kind,
                                      bool (FSProgressCallback::*notify)(void*, Args...),
                                      void* context, std::type_identity_t<Args>... args) {
  const detail::HandlerList::Snapshot handlers(*handler_list);
  for (const auto* entry = handlers.begin(); entry != handlers.end(); ++entry) {
    if (FSProgressCallback* h = entry->registered_handler();
        h != nullptr && !(h->*notify)(context, args...)) {
      QVFS_PROBE3(veto, kind, h, context);
      (void)kind;
      return false;
    }
  }
  return true;
}

}  // namespace

namespace detail {

// As add_handler, remove_handler: the replaced view is released after the
// unlock.
void add_owned_entry(const boost::shared_ptr<FSProgressCallback>& owner,
                     const FSProgressCallback* callee) {
  HandlerList::Replaced replaced;
  const RegistryLock lock;
  replaced = handler_list->nolock_append_owned(lock.get(), owner, callee);
}

void remove_owned_entry(const OwnedEntryId& id) {
  HandlerList::Replaced replaced;
  const RegistryLock lock;
  replaced = handler_list->nolock_remove_owned(lock.get(), id);
}

bool owned_entry_listed(const OwnedEntryId& id, void (*visit)(void*) noexcept, void* context) {
  const RegistryLock lock;
  if (!handler_list->nolock_holds_owned(lock.get(), id)) return false;
  if (visit != nullptr) visit(context);
  return true;
}

bool change_owned_entry(const OwnedEntryId& id,
                        const FSProgressCallback* (*change)(void* context) noexcept, void* context) {
  const RegistryLock lock;
  return handler_list->nolock_set_owned_callee(lock.get(), id, change, context);
}

}  // namespace detail

FSProgressDispatcher::~FSProgressDispatcher() = default;

bool FSProgressDispatcher::notify_begin(void* context, PROGRESS_TYPE type, const char* text1,
                                        const char* text2) {
  if (QVFS_PROBE_ENABLED(veto))
    return forward_traced(probe::kBegin, &FSProgressCallback::notify_begin, context, type, text1,
                          text2);
  return forward_until_false(
      [&](FSProgressCallback& h) { return h.notify_begin(context, type, text1, text2); });
}

bool FSProgressDispatcher::notify_begin_phase(void* context, int value1, int value2,
                                              const char* text) {
  if (QVFS_PROBE_ENABLED(veto))
    return forward_traced(probe::kBeginPhase, &FSProgressCallback::notify_begin_phase, context,
                          value1, value2, text);
  return forward_until_false(
      [&](FSProgressCallback& h) { return h.notify_begin_phase(context, value1, value2, text); });
}

bool FSProgressDispatcher::notify_pos(void* context, std::int64_t value1, std::int64_t value2) {
  if (QVFS_PROBE_ENABLED(veto))
    return forward_traced(probe::kPos, &FSProgressCallback::notify_pos, context, value1, value2);
  return forward_until_false(
      [&](FSProgressCallback& h) { return h.notify_pos(context, value1, value2); });
}

bool FSProgressDispatcher::notify_alive(void* context) {
  if (QVFS_PROBE_ENABLED(veto))
    return forward_traced(probe::kAlive, &FSProgressCallback::notify_alive, context);
  return forward_until_false([&](FSProgressCallback& h) { return h.notify_alive(context); });
}

void FSProgressDispatcher::notify_end(void* context) {
  forward_until_false([&](FSProgressCallback& h) {
    h.notify_end(context);
    return true;  // the end of an operation reaches every handler
  });
}

// Thread: any. From a handler: yes. The replaced array, and with it perhaps
// the last reference to a handler, is released after the lock.
void FSProgressCallback::add_handler(boost::shared_ptr<FSProgressCallback> handler) {
  if (!handler) return;  // an empty entry would be called through a null pointer
  // The dispatcher would forward every notification to itself, without end.
  if (handler.get() == dispatcher_holder.get()) return;
  detail::HandlerList::Replaced replaced;  // released after the unlock
  const RegistryLock lock;
  replaced = handler_list->nolock_append(lock.get(), handler);
}

// Thread: any. From a handler: yes, including the handler itself.
void FSProgressCallback::remove_handler(boost::shared_ptr<FSProgressCallback> handler) {
  detail::HandlerList::Replaced replaced;  // released after the unlock
  const RegistryLock lock;
  replaced = handler_list->nolock_remove_first(lock.get(), handler.get());
}

// Thread: any. From a handler: yes.
void FSProgressCallback::remove_all_handlers() {
  detail::HandlerList::Replaced replaced;  // released after the unlock
  const RegistryLock lock;
  replaced = handler_list->nolock_clear(lock.get());
}

// Thread: any. From a handler: yes. Takes no lock.
FSProgressCallback& FSProgressCallback::get_dispatcher() { return *dispatcher_holder; }

}  // namespace qv::shared::fs
