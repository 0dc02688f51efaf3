// Loads the example plugin with dlopen, lets a reporter thread notify while
// the plugin's handler is registered, asks the plugin to prepare its unload
// and unloads it while the reporter goes on notifying; twenty times.
// Usage: qvfs_plugin_host PLUGIN.so. Exits 0 when every round's handler was
// called and every unload was clean (the module really unmapped).
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <qvfs_globals/progress_callback.h>

namespace fs = qv::shared::fs;

namespace {

template <typename Function>
Function* symbol(void* module, const char* name) {
  return reinterpret_cast<Function*>(::dlsym(module, name));
}

// A reporter as the recommended order has it: begin, a phase, positions,
// end; it goes on until told to finish, whatever the handlers answer.
void report_until(const std::atomic<bool>& finished) {
  fs::FSProgressCallback& progress = fs::FSProgressCallback::get_dispatcher();
  int operation = 0;
  void* const context = &operation;
  progress.notify_begin(context, fs::FSProgressCallback::PROGRESS_SCAN, "/srv", "scan");
  progress.notify_begin_phase(context, 1, 1, "scanning");
  for (std::int64_t done = 0; !finished.load(); ++done) progress.notify_pos(context, done, 0);
  progress.notify_end(context);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qvfs_plugin_host PLUGIN.so\n");
    return 2;
  }
  std::atomic<bool> finished{false};
  std::thread reporter(report_until, std::cref(finished));
  int failures = 0;
  for (int round = 0; round < 20 && failures == 0; ++round) {
    void* const module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      std::fprintf(stderr, "qvfs_plugin_host: %s\n", ::dlerror());
      ++failures;
      break;
    }
    symbol<void()>(module, "plugin_start")();
    while (symbol<long()>(module, "plugin_calls")() == 0) std::this_thread::yield();
    if (!symbol<bool()>(module, "plugin_prepare_unload")()) ++failures;
    ::dlclose(module);  // the handler no longer runs: the module's code may go
    if (void* const still = ::dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
      std::fprintf(stderr, "qvfs_plugin_host: the plugin stayed loaded after dlclose\n");
      ::dlclose(still);
      ++failures;
    }
  }
  finished = true;
  reporter.join();
  std::printf("%s\n", failures == 0 ? "the plugin was loaded, called and unloaded 20 times"
                                    : "the plugin could not be unloaded cleanly");
  return failures == 0 ? 0 : 1;
}
