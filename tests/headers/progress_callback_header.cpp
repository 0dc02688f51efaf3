// Compiles only if the header brings everything it needs.
#include "qvfs_globals/progress_callback.h"
#include "qvfs_globals/progress_callback.h"  // and guards against a second inclusion
