// The registry under allocation failure. This executable replaces the
// global operator new so that a test can make the next allocations fail.
#include <atomic>
#include <cstdlib>
#include <new>

#include "trace_handler.h"

namespace {
std::atomic<bool> g_fail_allocations{false};
}

void* operator new(std::size_t size) {
  if (g_fail_allocations.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Objects aligned beyond the default (which is 8 bytes on some
// architectures, s390x among them) come through these.
void* operator new(std::size_t size, std::align_val_t align) {
  if (g_fail_allocations.load(std::memory_order_relaxed)) throw std::bad_alloc();
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace qvfs_test {
namespace {

// Fails every allocation of the scope's thread... and of every other; the
// tests run on one thread.
struct FailAllocations {
  FailAllocations() { g_fail_allocations = true; }
  ~FailAllocations() { g_fail_allocations = false; }
};

TEST_F(RegistryTest, AddUnderAllocationFailureLeavesTheListAsItWas) {
  auto a = make_handler('A', trace), b = make_handler('B', trace), c = make_handler('C', trace);
  FSProgressCallback::add_handler(a);
  FSProgressCallback::add_handler(b);
  {
    FailAllocations failing;
    EXPECT_THROW(FSProgressCallback::add_handler(c), std::bad_alloc);
  }
  EXPECT_EQ(pos_trace(trace), "AB");
  EXPECT_EQ(c.use_count(), 1) << "the list kept a reference to the handler it failed to add";
  FSProgressCallback::add_handler(c);
  EXPECT_EQ(pos_trace(trace), "ABC");
}

TEST_F(RegistryTest, RemoveUnderAllocationFailureLeavesTheListAsItWas) {
  auto a = make_handler('A', trace), b = make_handler('B', trace);
  FSProgressCallback::add_handler(a);
  FSProgressCallback::add_handler(b);
  {
    FailAllocations failing;
    EXPECT_THROW(FSProgressCallback::remove_handler(a), std::bad_alloc);
  }
  EXPECT_EQ(pos_trace(trace), "AB");
  FSProgressCallback::remove_handler(a);
  EXPECT_EQ(pos_trace(trace), "B");
  {
    // neither emptying the list nor a miss needs memory
    FailAllocations failing;
    FSProgressCallback::remove_handler(a);
    FSProgressCallback::remove_handler(b);
    FSProgressCallback::remove_all_handlers();
  }
  EXPECT_EQ(pos_trace(trace), "");
}

TEST_F(RegistryTest, DispatchAllocatesNothing) {
  auto a = make_handler('A', trace), b = make_handler('B', trace);
  FSProgressCallback::add_handler(a);
  FSProgressCallback::add_handler(b);
  trace.reserve(64);
  (void)pos_trace(trace);  // this thread's first notification is behind us
  FailAllocations failing;
  trace.clear();
  EXPECT_TRUE(dispatcher().notify_pos(nullptr, 1, 2));
  EXPECT_TRUE(dispatcher().notify_alive(nullptr));
  dispatcher().notify_end(nullptr);
  EXPECT_EQ(trace, "ABabA.B.");
}

}  // namespace
}  // namespace qvfs_test
