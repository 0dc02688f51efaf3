// The probes' semaphores (probes.h): raised by a tracer while it is attached,
// in the section where the tools look for them.
#include "probes.h"

#if defined(QVFS_GLOBALS_HAVE_SDT) && QVFS_GLOBALS_HAVE_SDT
#define QVFS_PROBE_DEFINE_SEMAPHORE(name)                                        \
  __attribute__((visibility("hidden"), section(".probes"))) volatile unsigned short \
      qvfs_globals_##name##_semaphore = 0;
extern "C" {
QVFS_PROBE_NAMES(QVFS_PROBE_DEFINE_SEMAPHORE)
}
#endif
