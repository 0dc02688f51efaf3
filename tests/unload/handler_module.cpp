// A module loaded with dlopen by handler_module_unload_test, registering its
// handler the way a module's author does first: a static object, made when
// the module loads and ended by dlclose. HANDLER_MODULE_FORM picks the
// form: 0 a scoped handler, 1 a group, each with its default end.
#include <atomic>
#include <chrono>

#include <boost/make_shared.hpp>

#include "qvfs_globals/progress_registration.h"
#include "qvfs_globals/scoped_progress_handler.h"

namespace {

namespace fs = qv::shared::fs;

std::atomic<int> g_inside{0};
std::atomic<long> g_calls{0};

// Stays in the module's code for a while on every call, so that reporters
// are inside it when the module goes; what it reads and writes is the
// module's own.
struct SlowHandler : fs::FSProgressCallback {
  bool notify_pos(void*, std::int64_t, std::int64_t) override {
    ++g_inside;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) ++g_calls;
    --g_inside;
    return true;
  }
};

#if HANDLER_MODULE_FORM == 0
const fs::FSScopedProgressHandler<SlowHandler> g_registration(boost::make_shared<SlowHandler>());
#else
struct Group {
  Group() { group.add(boost::make_shared<SlowHandler>()); }
  fs::FSProgressRegistrationGroup group;
};
const Group g_registration;
#endif

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int handler_module_inside() { return g_inside.load(); }
__attribute__((visibility("default"))) long handler_module_calls() { return g_calls.load(); }

}
