// What the registration handles ask the registry beyond its four
// operations: whether an entry is still in the list.
#ifndef QVFS_GLOBALS_SRC_REGISTRY_LOOKUP_H
#define QVFS_GLOBALS_SRC_REGISTRY_LOOKUP_H

#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs::detail {

// Whether the list holds an entry for `handler` that is not removed, as the
// list stands now: a walk of the current array, with no lock, as a
// notification walks it. Any thread, a signal handler included.
bool entry_registered(const FSProgressCallback* handler) noexcept;

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_SRC_REGISTRY_LOOKUP_H
