// A node for the reclamation machinery's own tests: counts its destructions
// and notes the thread of the last one; its value reads -1 once destroyed,
// for readers that check they never walk a destroyed node.
#ifndef QVFS_GLOBALS_TESTS_COUNTED_NODE_H
#define QVFS_GLOBALS_TESTS_COUNTED_NODE_H

#include <atomic>
#include <cstdint>
#include <thread>

#include "hazard_domain.h"

namespace qv::shared::fs::detail {

inline std::atomic<int> g_destroyed{0};
inline std::atomic<std::uint64_t> g_destroyed_ids{0};  // bit v: a node of value v < 64 destroyed

struct Node : HazardNode {
  explicit Node(int v) : HazardNode(&destroy_node), value(v) {}
  static void destroy_node(HazardNode* n) noexcept {
    auto* node = static_cast<Node*>(n);
    if (const int v = node->value.load(); v >= 0 && v < 64) g_destroyed_ids |= std::uint64_t{1} << v;
    node->value = -1;
    destroyed_on.store(std::this_thread::get_id());
    ++g_destroyed;
    delete node;
  }
  std::atomic<int> value;
  static inline std::atomic<std::thread::id> destroyed_on;
};

}  // namespace qv::shared::fs::detail

#endif  // QVFS_GLOBALS_TESTS_COUNTED_NODE_H
