// Test handlers that write who was called into a shared trace string or
// count their calls, and a fixture that leaves the process-wide registry
// empty around each test.
#ifndef QVFS_GLOBALS_TESTS_TRACE_HANDLER_H
#define QVFS_GLOBALS_TESTS_TRACE_HANDLER_H

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "qvfs_globals/progress_callback.h"

namespace qvfs_test {

using qv::shared::fs::FSProgressCallback;
using HandlerPtr = boost::shared_ptr<FSProgressCallback>;

inline FSProgressCallback& dispatcher() { return FSProgressCallback::get_dispatcher(); }

// Appends its name to `trace` on every notification: upper case for
// notify_pos, lower case for notify_alive, the name followed by '.' for
// notify_end. `answer` is returned by the four notifications with a result;
// `on_pos`, `on_alive` and `on_end`, when set, run inside the notification
// before it answers. `destroyed`, when given, is set by the destructor.
class TraceHandler : public FSProgressCallback {
 public:
  TraceHandler(char name, std::string& trace, bool* destroyed = nullptr)
      : name(name), trace(trace), destroyed(destroyed) {}
  ~TraceHandler() override {
    if (destroyed != nullptr) *destroyed = true;
    if (on_destroy) on_destroy();
  }

  bool notify_begin(void*, PROGRESS_TYPE, const char*, const char*) override { return note(name); }
  bool notify_begin_phase(void*, int, int, const char*) override { return note(name); }
  bool notify_pos(void*, std::int64_t, std::int64_t) override {
    trace += name;
    if (on_pos) on_pos();
    return answer;
  }
  bool notify_alive(void*) override {
    trace += static_cast<char>(std::tolower(static_cast<unsigned char>(name)));
    if (on_alive) on_alive();
    return answer;
  }
  void notify_end(void*) override {
    (trace += name) += '.';
    if (on_end) on_end();
  }

  char name;
  std::string& trace;
  bool* destroyed;
  bool answer = true;
  std::function<void()> on_pos, on_alive, on_end, on_destroy;

 private:
  bool note(char c) {
    trace += c;
    return answer;
  }
};

inline boost::shared_ptr<TraceHandler> make_handler(char name, std::string& trace,
                                                    bool* destroyed = nullptr) {
  return boost::make_shared<TraceHandler>(name, trace, destroyed);
}

// Counts notify_pos and notify_alive calls from any thread; its destructor
// sets the flag it was given.
struct CountingHandler : FSProgressCallback {
  explicit CountingHandler(std::atomic<bool>* destroyed = nullptr) : destroyed(destroyed) {}
  ~CountingHandler() override {
    if (destroyed != nullptr) destroyed->store(true);
  }
  bool notify_pos(void*, std::int64_t, std::int64_t) override { return ++calls, true; }
  bool notify_alive(void*) override { return ++calls, true; }
  std::atomic<long> calls{0};
  std::atomic<bool>* destroyed;
};

// Sends one notify_pos through the dispatcher and returns the trace it left.
inline std::string pos_trace(std::string& trace, bool* answer = nullptr) {
  trace.clear();
  const bool result = dispatcher().notify_pos(nullptr, 1, 2);
  if (answer != nullptr) *answer = result;
  return trace;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { FSProgressCallback::remove_all_handlers(); }
  void TearDown() override { FSProgressCallback::remove_all_handlers(); }

  std::string trace;
};

}  // namespace qvfs_test

#endif  // QVFS_GLOBALS_TESTS_TRACE_HANDLER_H
