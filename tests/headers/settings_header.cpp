// Compiles only if the header brings everything it needs.
#include "qvfs_globals/settings.h"
#include "qvfs_globals/settings.h"  // and guards against a second inclusion
