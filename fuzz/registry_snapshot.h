// What registry_ops compares after every step, besides the trace of calls:
// every handle's answers and which handler objects live.
#ifndef QVFS_FUZZ_REGISTRY_SNAPSHOT_H
#define QVFS_FUZZ_REGISTRY_SNAPSHOT_H

#include <string>
#include <vector>

#include "registry_program.h"

namespace qvfs_fuzz {

// Handler identities are slot * 1000 + generation; -1 is none. The model
// answers kAnyAnswer where it accepts whatever the library says.
inline constexpr int kAnyAnswer = -2;

struct Snapshot {
  int connected[kHandles] = {};
  int blocked[kHandles] = {};
  int handler[kHandles] = {};
  int scoped_bool[kScoped] = {};  // -1: no object
  int scoped_get[kScoped] = {};
  int scoped_handler[kScoped] = {};
  int blocking[kBlocks] = {};  // -1: no block object
  int group_size = -1;  // -1: no group
  bool alive[kHandlers] = {};
  // The model only: a strong handle was made for the object, whose state
  // may keep it after its entry is gone (when is not promised).
  bool may_linger[kHandlers] = {};
};

std::string describe(const Snapshot& s);

// Empty when `real` keeps the model's promises.
std::string differences(const Snapshot& real, const Snapshot& model);


}  // namespace qvfs_fuzz

#endif  // QVFS_FUZZ_REGISTRY_SNAPSHOT_H
