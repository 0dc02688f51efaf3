// A host built outside the project against an installed (or vendored)
// qvfs_globals: registers a handler, reads a setting, and checks that a
// notification through the dispatcher reaches the handler.
#include <cstdio>

#include <boost/make_shared.hpp>
#include <qvfs_globals/progress_callback.h>
#include <qvfs_globals/settings.h>
#include <qvfs_globals/version.h>

static_assert(QVFS_GLOBALS_VERSION == QVFS_GLOBALS_VERSION_MAJOR * 10000 +
                                          QVFS_GLOBALS_VERSION_MINOR * 100 +
                                          QVFS_GLOBALS_VERSION_PATCH,
              "one number to compare");
static_assert(QVFS_GLOBALS_VERSION >= 10000 && QVFS_GLOBALS_VERSION_MAJOR == 1, "a 1.x release");

namespace fs = qv::shared::fs;

namespace {
class Counter : public fs::FSProgressCallback {
 public:
  bool notify_pos(void*, std::int64_t, std::int64_t) override { return ++calls, false; }
  int calls = 0;
};
}  // namespace

int main() {
  auto counter = boost::make_shared<Counter>();
  fs::FSProgressCallback::add_handler(counter);
  const bool go_on = fs::FSProgressCallback::get_dispatcher().notify_pos(nullptr, 1, 2);
  fs::FSProgressCallback::remove_handler(counter);
  const long long chunk = fs::get_max_freespace_chunksize();
  std::printf("calls=%d go_on=%d chunk=%lld\n", counter->calls, go_on, chunk);
  return counter->calls == 1 && !go_on && chunk == 104857600 ? 0 : 1;
}
