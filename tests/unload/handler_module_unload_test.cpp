// A module whose static registration ends at dlclose while two reporter
// threads of the host are inside its handler: the module's code must not be
// reached once dlclose has unmapped it. One module per natural form of
// registration (HANDLER_MODULE_PATHS), 200 rounds each, in a child under an
// alarm (a crash is a signal, a hang SIGALRM).
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../child_process.h"
#include "qvfs_globals/progress_callback.h"

namespace qvfs_test {
namespace {

using namespace std::chrono_literals;
using qv::shared::fs::FSProgressCallback;

const char* const kModules[] = {HANDLER_MODULE_PATHS};

bool module_mapped(const char* path) {
  void* const m = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (m == nullptr) return false;
  dlclose(m);
  return true;
}

TEST(HandlerModuleUnload, DlcloseWhileTwoReportersAreInsideTheModulesHandler) {
  for (const char* path : kModules) {
    SCOPED_TRACE(path);
    const int status = run_in_child(
        [path] {
          std::atomic<bool> stop{false};
          std::vector<std::thread> reporters;
          for (int i = 0; i < 2; ++i)
            reporters.emplace_back([&stop] {
              while (!stop.load()) FSProgressCallback::get_dispatcher().notify_pos(nullptr, 1, 2);
            });
          for (int round = 0; round < 200; ++round) {
            void* const module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
            if (module == nullptr) std::_Exit(2);
            const auto inside = reinterpret_cast<int (*)()>(dlsym(module, "handler_module_inside"));
            if (inside == nullptr) std::_Exit(3);
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (inside() < 2 && std::chrono::steady_clock::now() < until) {
            }
            if (dlclose(module) != 0) std::_Exit(4);
            if (module_mapped(path)) std::_Exit(5);  // else the round proves nothing
          }
          stop = true;
          for (auto& t : reporters) t.join();
        },
        120);
    EXPECT_TRUE(exited_zero(status)) << describe(status);
  }
}

}  // namespace
}  // namespace qvfs_test
