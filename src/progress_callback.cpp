// The out-of-line special members and default notifications of
// FSProgressCallback. Defining them here, not inline, makes them exported
// symbols of the library and anchors the class's virtual table in it.
#include "qvfs_globals/progress_callback.h"

namespace qv::shared::fs {

FSProgressCallback::FSProgressCallback() = default;
FSProgressCallback::FSProgressCallback(const FSProgressCallback&) = default;
FSProgressCallback& FSProgressCallback::operator=(const FSProgressCallback&) = default;
FSProgressCallback::~FSProgressCallback() = default;

bool FSProgressCallback::notify_begin(void*, PROGRESS_TYPE, const char*, const char*) { return true; }
bool FSProgressCallback::notify_begin_phase(void*, int, int, const char*) { return true; }
bool FSProgressCallback::notify_pos(void*, std::int64_t, std::int64_t) { return true; }
bool FSProgressCallback::notify_alive(void*) { return true; }
void FSProgressCallback::notify_end(void*) {}

}  // namespace qv::shared::fs
