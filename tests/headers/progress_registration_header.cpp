// Compiles only if the header brings everything it needs.
#include "qvfs_globals/progress_registration.h"
#include "qvfs_globals/progress_registration.h"  // and guards against a second inclusion
