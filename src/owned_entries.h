// What the registration handles ask the registry beyond its four
// operations: entries of their own, which the list holds through the
// handle's forwarder (their owner) and which call what the owner chooses
// (handler_list.h, Entry). Each takes the
// registry's lock, as a change does, and throws what locking it throws
// (boost::lock_error, EDEADLK from a signal handler that interrupted a
// change on the same thread).
#ifndef QVFS_GLOBALS_SRC_OWNED_ENTRIES_H
#define QVFS_GLOBALS_SRC_OWNED_ENTRIES_H

#include <boost/shared_ptr.hpp>

#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs::detail {

// The deleter of every owner: the list tells owned entries apart by it.
struct OwnedEntryDeleter {
  void operator()(FSProgressCallback* owner) const noexcept { delete owner; }
};

// An owned entry's name, as the registry finds it: a weak reference to its
// owner's count. It keeps no owner alive, so a thread stopped while it
// waits for the registry's lock (one a fork left behind) holds none.
using OwnedEntryId = boost::detail::weak_count;
template <typename Owner>
OwnedEntryId owned_entry_id(const boost::shared_ptr<Owner>& owner) noexcept {
  return OwnedEntryId(owner._internal_count());
}

// Appends an entry held through `owner` (made with OwnedEntryDeleter) that
// calls `callee`. Throws what add_handler throws.
void add_owned_entry(const boost::shared_ptr<FSProgressCallback>& owner,
                     const FSProgressCallback* callee);
// Takes the entry `id` out, if it is in the list. Throws what
// remove_handler throws.
void remove_owned_entry(const OwnedEntryId& id);
// Whether the entry `id` is in the list now; if it is, runs `visit(context)`
// (when given) under the registry's lock, where the list's reference keeps
// the owner alive.
bool owned_entry_listed(const OwnedEntryId& id, void (*visit)(void* context) noexcept = nullptr,
                        void* context = nullptr);
// If the entry `id` is in the list: under the registry's lock, runs
// `change(context)` and points the entry at the callee that it answers.
// Whether the entry was in the list.
bool change_owned_entry(const OwnedEntryId& id,
                        const FSProgressCallback* (*change)(void* context) noexcept, void* context);

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_OWNED_ENTRIES_H
