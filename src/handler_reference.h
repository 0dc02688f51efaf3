// The list's reference to a registered handler, in one word.
//
// A boost::shared_ptr is two words: the address of the object and the
// address of its count. The handler list keeps the address in the words
// that walks read, so what it must hold besides is only the count: the
// shared_ptr's own count object, taken with the copy that
// shared_ptr::_internal_count() makes. That object is Boost's
// (boost::detail), stable for as long as Boost has had shared_ptr; if a
// build of Boost gives it another size, this file stops the build rather
// than costing the list a word per handler unseen.
#ifndef QVFS_GLOBALS_SRC_HANDLER_REFERENCE_H
#define QVFS_GLOBALS_SRC_HANDLER_REFERENCE_H

#include <boost/shared_ptr.hpp>

#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs::detail {

class HandlerReference {
 public:
  // Takes a reference: the handler lives at least as long as this object
  // holds it.
  explicit HandlerReference(const boost::shared_ptr<FSProgressCallback>& handler) noexcept
      : count_(handler._internal_count()) {}
  // Moves the reference; `other` is left holding none. Writes two words,
  // touches no count.
  HandlerReference(HandlerReference&& other) noexcept = default;
  HandlerReference(const HandlerReference&) = delete;
  HandlerReference& operator=(const HandlerReference&) = delete;
  HandlerReference& operator=(HandlerReference&&) = delete;
  // Drops the reference, if it holds one: may destroy the handler, whose
  // destructor may call anything, so callers hold no lock of the list's.
  ~HandlerReference() = default;

  // Whether this is a reference to the object whose count is `owner`.
  bool owned_by(const boost::detail::weak_count& owner) const noexcept { return count_ == owner; }
  // Whether the object's deleter is a `Deleter`.
  template <typename Deleter>
  bool deleted_by() const noexcept {
    return count_.get_deleter(BOOST_SP_TYPEID_(Deleter)) != nullptr;
  }

 private:
  boost::detail::shared_count count_;
};

static_assert(sizeof(HandlerReference) == sizeof(void*),
              "a handler's reference takes one word beside its address");

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_HANDLER_REFERENCE_H
