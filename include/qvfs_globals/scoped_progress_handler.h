/// @file
/// Scoped registration of a progress handler: the scoped form of
/// FSProgressRegistration. The handler's own entry is in the process-wide
/// list exactly as long as the object that registered it lives, whichever way
/// the scope is left (exceptions included).
///
/// @code
/// {
///   qv::shared::fs::FSScopedProgressHandler<MyBar> bar(boost::make_shared<MyBar>());
///   run_the_long_operation();   // bar->... gives access to the handler
/// }                             // its entry removed here, once no call runs
/// @endcode
///
/// It removes the entry it added and no other, whatever other entries the
/// same handler has (added directly, or by another handle); remove_handler on
/// the handler itself does not find this entry. Every operation but
/// assignment and swap may be called from several threads at once.
///
/// Its end waits, by default (END_REMOVE_AND_WAIT): the destructor removes
/// the entry and returns once no call of the handler runs or can start, and
/// the handler has been let go (see progress_registration.h, Wait). Where
/// the wait would be for the calling thread itself it only removes: inside a
/// notification, and inside one of the library's releases (a handler's
/// destructor run by a removal, by remove_all_handlers or by the unload).
/// END_REMOVE ends without waiting: a call under way on another thread may
/// then still run, and begin, after the destructor returned.
///
/// What the wait costs: the destructor waits for every notification that
/// was under way when the entry was removed and had reached no later than
/// this entry, to its end (the other handlers' calls of that notification
/// included), and for the handler's destructor if the entry held its last
/// reference. With handlers that return promptly that is a few calls; a
/// slow handler delays it by as long as its slowest call then running.
/// It cannot deadlock through the library: it never runs inside a
/// notification or a release, and holds no lock of the library's while it
/// waits; what it waits for are calls under way, which cannot wait in turn
/// (their own waits are refused inside the notification), so a chain of
/// waits is one link long. Do not end it while holding a lock that its
/// handler takes.
///
/// A module (a shared object loaded with dlopen) registers its handlers
/// through this class or FSProgressRegistrationGroup, left with its
/// default end, as static objects or members of static objects: dlclose
/// runs their destructors, which return only once no reporter is in the
/// module's code any more, so the module may then be unmapped. A plain
/// FSProgressRegistration removes nothing when it goes, and a handler added
/// with add_handler stays until removed: in a module, both leave an entry
/// that calls into unmapped code after dlclose unless removed with a
/// waiting removal (reset_and_wait()) first.
///
/// Header-only: it calls nothing but the exported registration handle.
#ifndef QVFS_GLOBALS_SCOPED_PROGRESS_HANDLER_H
#define QVFS_GLOBALS_SCOPED_PROGRESS_HANDLER_H

#include <chrono>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "qvfs_globals/progress_callback.h"
#include "qvfs_globals/progress_registration.h"

namespace qv::shared::fs {

/// The scoped form of FSProgressRegistration: an entry of its own for a
/// handler of type `Handler`, in the list for as long as this object lives
/// (the file's description says what its end waits for). Movable, not
/// copyable.
template <typename Handler = FSProgressCallback>
class FSScopedProgressHandler {
  static_assert(std::is_base_of_v<FSProgressCallback, Handler>,
                "a progress handler derives from FSProgressCallback");

 public:
  /// What a waiting removal found: FSProgressRegistration::WAIT_RESULT.
  using WAIT_RESULT = FSProgressRegistration::WAIT_RESULT;

  /// Holds and registers nothing.
  FSScopedProgressHandler() noexcept = default;

  /// Adds an entry of its own for `handler` (an empty pointer, or the
  /// dispatcher, adds nothing); `end` is what the destructor does.
  /// @throws what FSProgressRegistration's constructor throws; nothing is
  /// registered then.
  explicit FSScopedProgressHandler(
      boost::shared_ptr<Handler> handler,
      FSProgressRegistration::END_POLICY end = FSProgressRegistration::END_REMOVE_AND_WAIT)
      : handler_(handler.get()),
        registration_(boost::shared_ptr<FSProgressCallback>(std::move(handler))),
        end_(end) {}

  /// Refused when compiled: the handler is given as a boost::shared_ptr,
  /// which says who owns it; a raw pointer does not.
  template <typename Raw>
  explicit FSScopedProgressHandler(Raw* handler,
                                   FSProgressRegistration::END_POLICY end = FSProgressRegistration::END_REMOVE_AND_WAIT) {
    static_assert(!std::is_same_v<Raw, Raw>,
                  "qvfs_globals: register a boost::shared_ptr to the handler (boost::make_shared<Handler>(...)), not a raw pointer");
    static_cast<void>(handler);
    static_cast<void>(end);
  }

  /// Not copyable: the entry is this object's own (it moves).
  FSScopedProgressHandler(const FSScopedProgressHandler&) = delete;
  /// Not copy-assignable: the entry is this object's own (it moves).
  FSScopedProgressHandler& operator=(const FSScopedProgressHandler&) = delete;

  /// The registration moves; `other` holds nothing afterwards.
  FSScopedProgressHandler(FSScopedProgressHandler&& other) noexcept
      : handler_(std::exchange(other.handler_, nullptr)),
        registration_(std::move(other.registration_)),
        end_(other.end_) {}
  /// Ends what this object registered (as its destructor would), then takes
  /// over `other`'s registration. @throws what reset() throws.
  FSScopedProgressHandler& operator=(FSScopedProgressHandler&& other) {
    if (this != &other) {
      end();
      handler_ = std::exchange(other.handler_, nullptr);
      registration_ = std::move(other.registration_);
      end_ = other.end_;
    }
    return *this;
  }

  /// Removes the entry (and waits, with END_REMOVE_AND_WAIT, the default).
  /// A removal fails only when the shorter list cannot be allocated or the
  /// mutex fails; from a destructor such a failure ends the program
  /// (std::terminate), as any exception leaving a destructor does: call
  /// reset() first where that must not happen.
  ~FSScopedProgressHandler() { end(); }

  /// Takes this object's own entry out of the list and lets go of the
  /// handler, without waiting. @throws what remove_handler throws; this
  /// object then still holds the handler.
  void reset() { registration_.reset(); }

  /// Removes, then waits until the handler has stopped running; refused
  /// inside a notification (WAIT_INSIDE_NOTIFICATION, nothing changed). See
  /// FSProgressRegistration::reset_and_wait().
  [[nodiscard]] WAIT_RESULT reset_and_wait() { return registration_.reset_and_wait(); }
  /// As reset_and_wait(), waiting at most `timeout`.
  template <typename Rep, typename Period>
  [[nodiscard]] WAIT_RESULT reset_and_wait_for(std::chrono::duration<Rep, Period> timeout) {
    return registration_.reset_and_wait_for(timeout);
  }

  /// Lets go of the scope without removing: the entry stays in the list,
  /// and this object holds nothing afterwards (get() and `->` give null).
  /// The returned handle still names the entry, and may remove it (reset(),
  /// reset_and_wait()) or block it; dropping it removes nothing.
  FSProgressRegistration release() noexcept {
    handler_ = nullptr;
    return std::exchange(registration_, FSProgressRegistration());
  }

  /// Blocks the entry in place, as FSProgressRegistration::block().
  void block() const noexcept { registration_.block(); }
  /// Ends one block(), as FSProgressRegistration::unblock().
  void unblock() const noexcept { registration_.unblock(); }

  /// The handle itself, to block it (FSProgressBlock) or copy it.
  const FSProgressRegistration& registration() const noexcept { return registration_; }

  /// The handler while this object's entry is in the list; null as soon as
  /// it is out for any reason (reset(), release(), remove_all_handlers, the
  /// unload), asked of the list itself. `->` is get().
  Handler* get() const noexcept { return registration_.connected() ? handler_ : nullptr; }
  /// Checked: on an object whose entry is out of the list it throws
  /// std::logic_error, and never reaches a handler that may be destroyed.
  Handler& operator*() const {
    Handler* const h = get();
    if (h == nullptr) throw std::logic_error("qvfs_globals: * of a scoped handler not registered");
    return *h;
  }
  /// get(): null once the entry is out of the list.
  Handler* operator->() const noexcept { return get(); }
  /// Whether this object's entry is in the list.
  explicit operator bool() const noexcept { return registration_.connected(); }
  /// A shared pointer to the handler while the entry is in the list (it
  /// keeps the handler alive), else empty.
  boost::shared_ptr<Handler> handler() const {
    boost::shared_ptr<FSProgressCallback> held = registration_.handler();
    if (!held) return {};
    return boost::shared_ptr<Handler>(held, handler_);
  }

 private:
  void end() {
    if (end_ == FSProgressRegistration::END_REMOVE_AND_WAIT &&
        registration_.reset_and_wait() != FSProgressRegistration::WAIT_INSIDE_NOTIFICATION)
      return;
    registration_.reset();
  }

  Handler* handler_ = nullptr;  // the handler's own type, beside the handle's base pointer
  FSProgressRegistration registration_;
  FSProgressRegistration::END_POLICY end_ = FSProgressRegistration::END_REMOVE_AND_WAIT;
};

}  // namespace qv::shared::fs

#endif  // QVFS_GLOBALS_SCOPED_PROGRESS_HANDLER_H
