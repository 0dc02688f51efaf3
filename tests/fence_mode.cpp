// Prints the fence mode the library chooses on this system: membarrier's
// asymmetric fences, or the all-atomic mode when the kernel (or an emulator)
// does not offer MEMBARRIER_CMD_PRIVATE_EXPEDITED. Not a test: the
// cross-architecture step reports it for each architecture.
#include <cstdio>

#include "hazard_domain.h"

int main() {
  const bool asymmetric = qv::shared::fs::detail::asymmetric_fence_available();
  std::puts(asymmetric ? "membarrier (asymmetric fences)" : "all-atomic (no membarrier)");
  return 0;
}
