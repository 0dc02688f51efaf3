// The reference model of registry_ops: the registry as a plain vector of
// entries, with the rules the public headers state for removal, veto,
// order, blocks, tracking and release, run on the same program as the
// library and recording the same trace.
#ifndef QVFS_FUZZ_REGISTRY_MODEL_H
#define QVFS_FUZZ_REGISTRY_MODEL_H

#include <functional>
#include <memory>
#include <string>

#include "registry_program.h"
#include "registry_snapshot.h"

namespace qvfs_fuzz {

// Whether the model's trace `model` is the library's `real` (or, with
// `prefix`, begins it). The model's "w? " stands for any answer of a wait.
bool trace_matches(const std::string& real, const std::string& model, bool prefix = false);

class ModelWorld {
 public:
  // What the library answered to a step: its trace and, after it, its
  // snapshot.
  using Fits = std::function<bool(const std::string& trace, const Snapshot& after)>;

  explicit ModelWorld(const Program& program);
  ~ModelWorld();
  ModelWorld(const ModelWorld&) = delete;
  ModelWorld& operator=(const ModelWorld&) = delete;

  // Runs the step, or the end of the program, and returns the model's
  // trace. Where one release drops several references, the step is run in
  // each order of them (up to kMaxOrders runs) until trace and snapshot fit
  // the library's (`real`, `fits`); if none does, the state and trace are
  // those of the first order.
  std::string step(const Op& op, const std::string& real, const Fits& fits);
  std::string finish(const std::string& real, const Fits& fits);
  Snapshot snapshot() const;

  static constexpr int kMaxOrders = 4096;

 private:
  struct State;
  template <typename Body>
  std::string explore(const std::string& real, const Fits& fits, const Body& body);

  std::unique_ptr<State> s_;
};

}  // namespace qvfs_fuzz

#endif  // QVFS_FUZZ_REGISTRY_MODEL_H
