// A host that a tracer watches (probes_fire.sh): once told to go on its
// standard input, it makes the library take each decision that has a probe,
// and prints before each step the event it expects, one line each:
//   expect NAME ARG...
// where an argument is a number, `*` (anything), `+` (a positive number),
// `?X` (anything, named X) or `=X` (what ?X named before). The events must
// come in this order, others may come between. The last step is a veto
// with the context printed on the first line (`ready CONTEXT`), on which
// the tracer stops; the host then waits for a line on its input before it
// exits, so that the tracer detaches from a live process.
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "qvfs_globals/progress_callback.h"
#include "qvfs_globals/progress_registration.h"
#include "sanitizers.h"

namespace fs = qv::shared::fs;

namespace {

// Stops every position and every sign of life; lets the rest through.
class Vetoer final : public fs::FSProgressCallback {
 public:
  bool notify_pos(void*, std::int64_t, std::int64_t) override { return false; }
  bool notify_alive(void*) override { return false; }
};

// Lets everything through, and counts the beginnings and phases it saw.
class Quiet final : public fs::FSProgressCallback {
 public:
  bool notify_begin(void*, PROGRESS_TYPE, const char*, const char*) override {
    ++calls;
    return true;
  }
  bool notify_begin_phase(void*, int, int, const char*) override {
    ++calls;
    return true;
  }
  int calls = 0;
};

long long word(const void* p) { return static_cast<long long>(reinterpret_cast<std::intptr_t>(p)); }

void expect(const std::string& line) { std::printf("expect %s\n", line.c_str()); }
std::string n(long long v) { return std::to_string(v); }

// Fails the host (the script reports the step).
void check(bool ok, const char* what) {
  if (ok) return;
  std::printf("host: %s\n", what);
  std::fflush(stdout);
  std::_Exit(1);
}

// Makes the listed system calls fail with EPERM on this thread from now on.
bool refuse(long nr) {
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog fprog{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// Threads that have each notified once, and so each hold a reader record,
// until released.
class Readers {
 public:
  explicit Readers(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        fs::FSProgressCallback::get_dispatcher().notify_alive(nullptr);
        std::unique_lock<std::mutex> lock(mutex_);
        ++ready_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return done_; });
      });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ready_ == count; });
  }
  ~Readers() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int ready_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// Whether the library's writers use membarrier, as it decides at load: then
// their changes run the barrier and its probes fire. Not under
// ThreadSanitizer, where the library runs its all-atomic mode.
bool writers_use_membarrier() {
#if QVFS_THREAD_SANITIZER
  return false;
#else
  const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0;
#endif
}

// The last veto's context.
int g_end = 0;

}  // namespace

int main() {
  auto& dispatcher = fs::FSProgressCallback::get_dispatcher();
  const bool barriers = writers_use_membarrier();
  // Another thread with a record of its own: the list's changes need the
  // readers' barrier from now on.
  const Readers reader(1);
  std::printf("ready %lld\n", word(&g_end));
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line) || line != "go") return 2;

  // Additions, and a veto of a position and of a sign of life.
  const auto quiet = boost::make_shared<Quiet>();
  const auto vetoer = boost::make_shared<Vetoer>();
  int context = 0;
  int context2 = 0;
  expect("handler_added " + n(word(quiet.get())) + " 1");
  fs::FSProgressCallback::add_handler(quiet);
  expect("handler_added " + n(word(vetoer.get())) + " 2");
  fs::FSProgressCallback::add_handler(vetoer);
  expect("veto 2 " + n(word(vetoer.get())) + " " + n(word(&context)));
  check(!dispatcher.notify_pos(&context, 1, 2), "the position went through");
  expect("veto 3 " + n(word(vetoer.get())) + " " + n(word(&context2)));
  check(!dispatcher.notify_alive(&context2), "the sign of life went through");
  // The walk that a tracer of the veto probe gets still reaches every handler.
  check(dispatcher.notify_begin(&context, fs::FSProgressCallback::PROGRESS_TYPE{}, "a", "b") &&
            dispatcher.notify_begin_phase(&context, 1, 2, "phase") && quiet->calls == 2,
        "a beginning or a phase was stopped or missed a handler");

  // A removal, its barrier, and the release of the list's reference by the
  // removal's own retire.
  expect("handler_removed " + n(word(vetoer.get())) + " 1");
  if (barriers) expect("barrier 0");
  expect("release_pass +");
  expect("handler_released " + n(word(vetoer.get())) + " 0");
  fs::FSProgressCallback::remove_handler(vetoer);

  // A registration handle: blocked, unblocked, then removed with a wait.
  // Its entry calls the handler itself while unblocked: the list's probes
  // name the handler, the handle's their entry.
  {
    const auto target = boost::make_shared<Quiet>();
    expect("handler_added " + n(word(target.get())) + " 2");
    expect("handle_added ?E " + n(word(target.get())) + " 0");
    fs::FSProgressRegistration handle(target);
    expect("registration_blocked =E");
    handle.block();
    expect("registration_unblocked =E");
    handle.unblock();
    expect("wait_begin =E +");
    expect("handler_removed " + n(word(target.get())) + " 1");
    expect("handler_released " + n(word(target.get())) + " 0");
    expect("wait_end =E 0 +");
    check(handle.reset_and_wait_for_ns(10'000'000'000) == fs::FSProgressRegistration::WAIT_STOPPED,
          "the wait did not see the handler stop");
  }

  // A tracked handler that ends while registered: the next notification
  // finds it gone, and its entry takes itself out.
  {
    auto target = boost::make_shared<Quiet>();
    expect("handler_added ?F 2");
    expect("handle_added =F " + n(word(target.get())) + " 1");
    const fs::FSProgressRegistration handle{boost::weak_ptr<Quiet>(target)};
    target.reset();
    expect("tracked_expired =F");
    expect("handler_removed =F 1");
    check(dispatcher.notify_alive(nullptr), "a notification was stopped");
  }

  // More threads holding records than the library keeps in static storage.
  expect("records_block 64 128");
  { const Readers many(70); }

  // A clearing, and the release of what it took out.
  expect("handlers_cleared 1");
  expect("handler_released " + n(word(quiet.get())) + " 1");
  fs::FSProgressCallback::remove_all_handlers();

  // A sandbox entered late by one thread: membarrier refused, then mprotect
  // as well. (On that thread only: the sanitizers' exit needs mprotect.)
  std::thread sandboxed([&] {
    check(refuse(SYS_membarrier), "cannot install a seccomp filter");
    if (barriers) expect("barrier 0");
    if (barriers) expect("barrier_mode 1 " + n(EPERM));
    fs::FSProgressCallback::add_handler(vetoer);
    fs::FSProgressCallback::remove_handler(vetoer);
#if defined(__x86_64__) || defined(__i386__)
    if (barriers) expect("barrier 1");
    check(refuse(SYS_mprotect), "cannot install a seccomp filter");
    if (barriers) expect("barrier_mode 2 " + n(EPERM));
    fs::FSProgressCallback::add_handler(vetoer);
    fs::FSProgressCallback::remove_handler(vetoer);
#endif
    fs::FSProgressCallback::add_handler(vetoer);
    expect("veto 3 " + n(word(vetoer.get())) + " " + n(word(&g_end)));
    std::fflush(stdout);
    check(!dispatcher.notify_alive(&g_end), "the last sign of life went through");
  });
  sandboxed.join();
  std::printf("done\n");
  std::fflush(stdout);
  std::getline(std::cin, line);
  return 0;
}
