// A module loaded with dlopen by records_unload_test: it links the library,
// so unloading it unloads the library too, and it reaches the registry for
// the test through plain C functions.
#include <atomic>

#include <boost/make_shared.hpp>

#include "qvfs_globals/progress_callback.h"

namespace {

using qv::shared::fs::FSProgressCallback;

std::atomic<int> g_calls{0};

struct CountingHandler : FSProgressCallback {
  bool notify_pos(void*, std::int64_t, std::int64_t) override { return ++g_calls, true; }
};

// Notifies from its destructor, which runs while the library unloads when
// the list is its only owner; tells the test what the notification answered.
struct NotifiesWhenDestroyed : FSProgressCallback {
  explicit NotifiesWhenDestroyed(void (*done)(bool)) : done(done) {}
  ~NotifiesWhenDestroyed() override {
    done(FSProgressCallback::get_dispatcher().notify_pos(nullptr, 0, 0));
  }
  void (*done)(bool);
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void records_module_add_counting_handler() {
  FSProgressCallback::add_handler(boost::make_shared<CountingHandler>());
}

__attribute__((visibility("default"))) void records_module_add_handler_notifying_when_destroyed(
    void (*done)(bool)) {
  FSProgressCallback::add_handler(boost::make_shared<NotifiesWhenDestroyed>(done));
}

__attribute__((visibility("default"))) bool records_module_notify() {
  return FSProgressCallback::get_dispatcher().notify_pos(nullptr, 1, 2);
}

__attribute__((visibility("default"))) int records_module_calls() { return g_calls.load(); }

__attribute__((visibility("default"))) void records_module_remove_all_handlers() {
  FSProgressCallback::remove_all_handlers();
}

}
