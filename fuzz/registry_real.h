// Runs a registry_ops program against the library, recording what it sees.
#ifndef QVFS_FUZZ_REGISTRY_REAL_H
#define QVFS_FUZZ_REGISTRY_REAL_H

#include <memory>
#include <string>

#include "registry_program.h"
#include "registry_snapshot.h"

namespace qvfs_fuzz {

class RealWorld {
 public:
  explicit RealWorld(const Program& program);
  ~RealWorld();
  RealWorld(const RealWorld&) = delete;
  RealWorld& operator=(const RealWorld&) = delete;

  // Runs one step; returns the trace of what happened meanwhile.
  std::string step(const Op& op);
  // Destroys everything the program made, running no nested operation.
  std::string finish();
  Snapshot snapshot() const;

  struct State;  // the run's objects, which its handlers reach

 private:
  std::unique_ptr<State> s_;
};

}  // namespace qvfs_fuzz

#endif  // QVFS_FUZZ_REGISTRY_REAL_H
