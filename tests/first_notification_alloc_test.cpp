// A thread's first notification allocates nothing for the first threads of
// the process: no malloc, calloc, realloc or aligned allocation, not only no
// operator new. This executable counts the C allocator's calls made by a
// thread while that thread asks it to.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <atomic>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "qvfs_globals/progress_callback.h"
#include "sanitizers.h"

namespace {
constinit thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

void note_allocation() {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if QVFS_ADDRESS_SANITIZER || QVFS_THREAD_SANITIZER
// The sanitizers own malloc; their hook sees every allocation. (GCC ships
// no header declaring it; the runtimes of both sanitizers define it.)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, std::size_t) { note_allocation(); }
void on_free(const volatile void*) {}
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
}  // namespace
#else
// glibc's own entry points, for forwarding; its free() matches them.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  note_allocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  note_allocation();
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  note_allocation();
  void* const p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
namespace {
const int g_hooks_installed = 1;
}  // namespace
#endif

namespace {

using qv::shared::fs::FSProgressCallback;

struct AliveCounter : FSProgressCallback {
  bool notify_alive(void*) override { return ++calls, true; }
  std::atomic<int> calls{0};
};

// Runs `first_use` once on each of `threads` new threads, alive together,
// and returns the allocations those calls made.
long allocations_of_first_use(int threads, const std::function<void()>& first_use) {
  g_allocations = 0;
  std::atomic<int> started{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      ++started;
      while (started.load() < threads) std::this_thread::yield();
      t_counting = true;
      first_use();
      t_counting = false;
    });
  for (auto& t : pool) t.join();
  return g_allocations.load();
}

struct WithDestructor {
  ~WithDestructor() { value = 0; }
  int value = 1;
};

TEST(FirstNotification, AllocatesNothingOnTheFirstThreads) {
  ASSERT_NE(g_hooks_installed, 0);
  auto counter = boost::make_shared<AliveCounter>();
  FSProgressCallback::add_handler(counter);

  // The instrument first: registering a thread_local's destructor, as a
  // thread-exit hook of that kind would, calls calloc on each thread.
  EXPECT_GT(allocations_of_first_use(4,
                                     [] {
                                       static thread_local WithDestructor hook;
                                       (void)&hook;
                                     }),
            0);

  EXPECT_EQ(allocations_of_first_use(
                16, [] { FSProgressCallback::get_dispatcher().notify_alive(nullptr); }),
            0);
  EXPECT_EQ(counter->calls.load(), 16);
  FSProgressCallback::remove_all_handlers();
}

}  // namespace
