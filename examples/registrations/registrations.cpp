// The registration forms of the guide's page on registrations and
// lifetimes, each used once and checked as the page describes it: a handle
// and a block, a waiting removal, a tracked handler, a handler that a
// std::shared_ptr owns, and a static scoped
// handle that ends before the global its handler writes. Exits 0 when each
// behaves so.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <qvfs_globals/progress_registration.h>
#include <qvfs_globals/scoped_progress_handler.h>

namespace fs = qv::shared::fs;

namespace {

// Counts the positions it is told (only this program's main thread notifies).
class Counter : public fs::FSProgressCallback {
 public:
  bool notify_pos(void*, std::int64_t, std::int64_t) override {
    ++positions;
    return true;
  }
  int positions = 0;
};

// Appends each phase's name to a string that the host owns.
class LogHandler : public fs::FSProgressCallback {
 public:
  explicit LogHandler(std::string& log) : log_(log) {}
  bool notify_begin_phase(void*, int, int, const char* name) override {
    log_ += name != nullptr ? name : "";
    return true;
  }

 private:
  std::string& log_;
};

void notify_position() {
  int operation = 0;
  fs::FSProgressCallback::get_dispatcher().notify_pos(&operation, 1, 2);
}

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("failed: %s\n", what);
    ++failures;
  }
}

}  // namespace

std::string g_log;   // the host's global, written by the handler
// Made after g_log, so destroyed before it: removes, then waits.
fs::FSScopedProgressHandler<LogHandler> g_logger(
    boost::make_shared<LogHandler>(g_log), fs::FSProgressRegistration::END_REMOVE_AND_WAIT);

int main() {
  // A handle on an entry of its own, and a block for the length of a scope.
  auto counter = boost::make_shared<Counter>();
  fs::FSProgressRegistration registration(counter);
  notify_position();
  {
    const fs::FSProgressBlock quiet(registration);  // keeps its place, is not called
    notify_position();
  }
  notify_position();
  check(counter->positions == 2, "a blocked entry is not called, and is called again after");

  // Removed; once the wait returns no call of the handler runs or can start.
  if (registration.reset_and_wait() != fs::FSProgressRegistration::WAIT_STOPPED)
    check(false, "the wait, outside any notification, stops the handler");
  notify_position();
  check(counter->positions == 2, "a removed entry is not called");

  // Tracked: called while the handler lives; its entry goes with it.
  auto tracked = boost::make_shared<Counter>();
  fs::FSProgressRegistration tracking{boost::weak_ptr<Counter>(tracked)};
  notify_position();
  check(tracked->positions == 1, "a tracked handler is called while it lives");
  tracked.reset();  // the handler's only owner lets go
  notify_position();
  check(!tracking.connected(), "a tracked entry is gone once its handler is");

  // An object that a std::shared_ptr owns, handed over in a boost::shared_ptr
  // whose deleter keeps that std::shared_ptr: the entry keeps the object alive.
  std::shared_ptr<Counter> owned = std::make_shared<Counter>();
  boost::shared_ptr<Counter> adopted(owned.get(), [keep = owned](Counter*) {});
  fs::FSProgressRegistration adopted_registration(adopted);
  notify_position();
  check(owned->positions == 1, "a handler owned by a std::shared_ptr is called");
  check(adopted_registration.reset_and_wait() == fs::FSProgressRegistration::WAIT_STOPPED,
        "its entry is removed");

  // The static handle's handler writes the host's global until exit.
  int operation = 0;
  fs::FSProgressCallback::get_dispatcher().notify_begin_phase(&operation, 1, 1, "logged");
  check(g_log == "logged", "the static handle's handler writes the host's global");

  if (failures == 0) std::printf("every registration form behaved as described\n");
  return failures == 0 ? 0 : 1;
}
