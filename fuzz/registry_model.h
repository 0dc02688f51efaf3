// The reference model of registry_ops: the registry as a plain vector of
// entries, with the rules the public headers state for removal, veto,
// order, blocks, tracking and release, run on the same program as the
// library and recording the same trace.
#ifndef QVFS_FUZZ_REGISTRY_MODEL_H
#define QVFS_FUZZ_REGISTRY_MODEL_H

#include <memory>
#include <string>

#include "registry_program.h"
#include "registry_snapshot.h"

namespace qvfs_fuzz {

class ModelWorld {
 public:
  explicit ModelWorld(const Program& program);
  ~ModelWorld();
  ModelWorld(const ModelWorld&) = delete;
  ModelWorld& operator=(const ModelWorld&) = delete;

  std::string step(const Op& op);
  std::string finish();
  Snapshot snapshot() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qvfs_fuzz

#endif  // QVFS_FUZZ_REGISTRY_MODEL_H
