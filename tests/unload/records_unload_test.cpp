// Unloading the library after threads notified: the library is unmapped
// whether those threads have ended or are still alive, and a thread that
// notified first during the unload ends without calling into unmapped code.
// The library is reached only through records_module, loaded with dlopen;
// this executable does not link it.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

void* load_module() { return dlopen(QVFS_RECORDS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL); }

// The module's entry points, looked up after each dlopen.
struct Module {
  void* handle = load_module();
  void (*add_counting_handler)() = nullptr;
  void (*add_handler_notifying_when_destroyed)(void (*)(bool)) = nullptr;
  bool (*notify)() = nullptr;
  int (*calls)() = nullptr;

  Module() {
    if (handle == nullptr) return;
    add_counting_handler = reinterpret_cast<void (*)()>(sym("records_module_add_counting_handler"));
    add_handler_notifying_when_destroyed = reinterpret_cast<void (*)(void (*)(bool))>(
        sym("records_module_add_handler_notifying_when_destroyed"));
    notify = reinterpret_cast<bool (*)()>(sym("records_module_notify"));
    calls = reinterpret_cast<int (*)()>(sym("records_module_calls"));
  }
  void* sym(const char* name) const { return dlsym(handle, name); }
  bool loaded() const {
    return handle != nullptr && add_counting_handler != nullptr &&
           add_handler_notifying_when_destroyed != nullptr && notify != nullptr && calls != nullptr;
  }
  void unload() {
    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    handle = nullptr;
  }
};

// Whether the library is still mapped (RTLD_NOLOAD finds only a loaded one,
// and counts a reference that is given back at once).
bool library_mapped() {
  void* const lib = dlopen(QVFS_GLOBALS_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return false;
  dlclose(lib);
  return true;
}

TEST(RecordsUnload, AfterWorkersNotifiedAndEnded) {
  Module m;
  ASSERT_TRUE(m.loaded()) << dlerror();
  ASSERT_TRUE(library_mapped());
  m.add_counting_handler();
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) workers.emplace_back([&] { m.notify(); });
  for (auto& t : workers) t.join();
  EXPECT_EQ(m.calls(), 8);
  m.unload();
  EXPECT_FALSE(library_mapped()) << "threads that notified kept the library mapped";
}

TEST(RecordsUnload, WhileAThreadThatNotifiedIsAlive) {
  Module m;
  ASSERT_TRUE(m.loaded()) << dlerror();
  m.add_counting_handler();
  std::atomic<bool> notified{false}, may_end{false};
  std::thread worker([&] {
    m.notify();
    notified = true;
    while (!may_end) std::this_thread::sleep_for(1ms);
  });  // ends after the unload, running no code of the library
  while (!notified) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(m.calls(), 1);
  m.unload();
  EXPECT_FALSE(library_mapped());
  may_end = true;
  worker.join();
  // Threads ending now must not reach the unmapped library either.
  std::thread([] {}).join();
}

std::atomic<int> g_unload_notifications{0};
std::atomic<bool> g_unload_notification_answer{false};

TEST(RecordsUnload, HandlerDestroyedAtUnloadNotifiesOnAThreadThatNeverDid) {
  g_unload_notifications = 0;
  g_unload_notification_answer = false;
  Module m;
  ASSERT_TRUE(m.loaded()) << dlerror();
  m.add_handler_notifying_when_destroyed([](bool answer) {
    ++g_unload_notifications;
    g_unload_notification_answer = answer;
  });
  m.add_counting_handler();
  m.notify();  // this thread notifies; the unloading one below never did
  ASSERT_EQ(g_unload_notifications.load(), 0);
  std::thread unloader([&] {
    m.unload();
    // ends here: whatever the notification inside dlclose registered for
    // this thread's exit must not point into the unmapped library
  });
  unloader.join();
  EXPECT_EQ(g_unload_notifications.load(), 1);
  EXPECT_TRUE(g_unload_notification_answer.load()) << "no handler is notified on the way out";
  EXPECT_FALSE(library_mapped());
}

}  // namespace
