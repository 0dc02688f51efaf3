// Compiles only if the header brings everything it needs.
#include "qvfs_globals/export.h"
#include "qvfs_globals/export.h"  // and guards against a second inclusion
