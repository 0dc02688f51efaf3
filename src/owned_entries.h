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

// Appends an entry held through `owner` (made with OwnedEntryDeleter) that
// calls `callee`. Throws what add_handler throws.
void add_owned_entry(const boost::shared_ptr<FSProgressCallback>& owner,
                     const FSProgressCallback* callee);
// Takes `owner`'s entry out, if it is in the list. Throws what
// remove_handler throws.
void remove_owned_entry(const boost::shared_ptr<FSProgressCallback>& owner);
// Whether `owner`'s entry is in the list now.
bool owned_entry_listed(const boost::shared_ptr<FSProgressCallback>& owner);
// Under the registry's lock: runs `change(context)`, and if `owner`'s entry
// is in the list, points it at the callee that `change` answers. Whether
// the entry was in the list.
bool change_owned_entry(const boost::shared_ptr<FSProgressCallback>& owner,
                        const FSProgressCallback* (*change)(void* context) noexcept, void* context);

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_OWNED_ENTRIES_H
