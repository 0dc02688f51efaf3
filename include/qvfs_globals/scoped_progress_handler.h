// Scoped registration of a progress handler: the handler is in the
// process-wide list exactly as long as the object that registered it lives,
// whichever way the scope is left (exceptions included).
//
//   {
//     qv::shared::fs::FSScopedProgressHandler<MyBar> bar(boost::make_shared<MyBar>());
//     run_the_long_operation();   // bar->... gives access to the handler
//   }                             // removed here
//
// Header-only: it calls nothing but the exported registry operations.
#ifndef QVFS_GLOBALS_SCOPED_PROGRESS_HANDLER_H
#define QVFS_GLOBALS_SCOPED_PROGRESS_HANDLER_H

#include <type_traits>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs {

template <typename Handler = FSProgressCallback>
class FSScopedProgressHandler {
  static_assert(std::is_base_of_v<FSProgressCallback, Handler>,
                "a progress handler derives from FSProgressCallback");

 public:
  // Holds and registers nothing.
  FSScopedProgressHandler() noexcept = default;

  // Adds `handler` to the list (add_handler: an empty pointer, or the
  // dispatcher, is not added). Throws what add_handler throws, and then
  // registers nothing.
  explicit FSScopedProgressHandler(boost::shared_ptr<Handler> handler)
      : handler_(std::move(handler)) {
    FSProgressCallback::add_handler(handler_);
  }

  FSScopedProgressHandler(const FSScopedProgressHandler&) = delete;
  FSScopedProgressHandler& operator=(const FSScopedProgressHandler&) = delete;

  // The registration moves; `other` holds nothing afterwards.
  FSScopedProgressHandler(FSScopedProgressHandler&& other) noexcept
      : handler_(std::move(other.handler_)) {
    other.handler_.reset();
  }
  // Removes what this object registered, then takes over `other`'s
  // registration. Throws what remove_handler throws.
  FSScopedProgressHandler& operator=(FSScopedProgressHandler&& other) {
    if (this != &other) {
      reset();
      handler_ = std::move(other.handler_);
      other.handler_.reset();
    }
    return *this;
  }

  // Removes the registration. remove_handler fails only when the shorter
  // list cannot be allocated or the mutex fails; from a destructor such a
  // failure ends the program (std::terminate), as any exception leaving a
  // destructor does: call reset() first where that must not happen.
  ~FSScopedProgressHandler() { reset(); }

  // Takes the handler out of the list and lets go of it. Like
  // remove_handler, it removes the FIRST entry for this handler: when the
  // same handler is also registered elsewhere, earlier, that earlier entry
  // goes and this one stays. Throws what remove_handler throws; this object
  // then still holds the handler.
  void reset() {
    if (!handler_) return;
    FSProgressCallback::remove_handler(handler_);
    handler_.reset();
  }

  Handler* get() const noexcept { return handler_.get(); }
  Handler& operator*() const noexcept { return *handler_; }
  Handler* operator->() const noexcept { return handler_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(handler_); }
  const boost::shared_ptr<Handler>& handler() const noexcept { return handler_; }

 private:
  boost::shared_ptr<Handler> handler_;
};

}  // namespace qv::shared::fs

#endif  // QVFS_GLOBALS_SCOPED_PROGRESS_HANDLER_H
