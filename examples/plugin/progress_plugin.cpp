// A module that a host loads with dlopen and unloads with dlclose. It
// registers its handler through a group of its own and, before the host
// unloads it, removes the handler and waits until no call of it runs, so
// that the module's code may be unmapped while reporters keep notifying.
#include <atomic>
#include <cstdint>

#include <boost/make_shared.hpp>
#include <qvfs_globals/progress_registration.h>
#include <qvfs_globals/version.h>

#if QVFS_GLOBALS_VERSION < 10300
#error "this module is written for qvfs_globals 1.3 or later"
#endif

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace fs = qv::shared::fs;

namespace {

std::atomic<long> g_calls{0};

class CountingHandler : public fs::FSProgressCallback {
 public:
  bool notify_pos(void*, std::int64_t, std::int64_t) override {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

fs::FSProgressRegistrationGroup g_module_handlers;   // the module's own

}  // namespace

PLUGIN_API void plugin_start() { g_module_handlers.add(boost::make_shared<CountingHandler>()); }

PLUGIN_API long plugin_calls() { return g_calls.load(std::memory_order_relaxed); }

// The host calls this, then dlclose; false means it was called from inside
// a notification and nothing changed: call it again from outside.
PLUGIN_API bool plugin_prepare_unload() {
  return g_module_handlers.reset_and_wait() == fs::FSProgressRegistration::WAIT_STOPPED;
}
