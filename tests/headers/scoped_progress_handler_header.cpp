// Compiles only if the header brings everything it needs.
#include "qvfs_globals/scoped_progress_handler.h"
#include "qvfs_globals/scoped_progress_handler.h"  // and guards against a second inclusion
