// The page-protection barrier, run for real on this kernel. It stands in for
// membarrier: a reader's plain store and its later load, with only a
// compiler barrier between them, must be ordered as if by a full fence on
// the reader's CPU whenever a writer runs the barrier between a store and a
// load of its own. Two checks:
//  - store buffering (x = 1; r1 = y  ||  y = 1; barrier; r2 = x): the
//    outcome r1 == r2 == 0 must never be seen with the barrier. The same
//    harness with no barrier at all must see it, on two CPUs: else the
//    harness cannot tell.
//  - the mechanism the barrier relies on: a run interrupts the CPU of
//    every other running thread of the process (a TLB shootdown, counted by
//    the kernel per CPU in /proc/interrupts). A barrier that interrupts no
//    one orders nothing, though the litmus above, whose outcome needs a
//    store to stay buffered for the whole of two system calls, rarely shows
//    it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hazard_domain.h"

namespace {

using qv::shared::fs::detail::run_page_protection_barrier;

// Two CPUs this process may run on, or fewer.
std::vector<int> two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Waits until `done()`, spinning a while and then yielding: with fewer
// CPUs than spinning threads (a loaded machine, a CI runner of two) a pure
// spin would wait out whole time slices at every round.
template <typename Done>
void wait_until(Done done) {
  for (int spins = 0; !done(); ++spins)
    if (spins > 2000) std::this_thread::yield();
}

// One round per value of `round_`: both threads wait for it, run their half,
// and report. The reader's half has only a compiler barrier.
class StoreBuffering {
 public:
  // Rounds in which both loads read 0.
  int forbidden_outcomes(int rounds, bool with_barrier, int reader_cpu, int writer_cpu) {
    std::atomic<bool> pinned_ok{true};
    std::thread reader([&] {
      if (!pin_to(reader_cpu)) pinned_ok = false;
      for (int i = 1; i <= rounds; ++i) {
        wait_until([&] { return round_.load(std::memory_order_acquire) == i; });
        x_.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        r1_ = y_.load(std::memory_order_relaxed);
        done_.fetch_add(1, std::memory_order_acq_rel);
      }
    });
    std::thread writer([&] {
      if (!pin_to(writer_cpu)) pinned_ok = false;
      for (int i = 1; i <= rounds; ++i) {
        wait_until([&] { return round_.load(std::memory_order_acquire) == i; });
        y_.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (with_barrier && !run_page_protection_barrier()) barrier_failed_ = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        r2_ = x_.load(std::memory_order_relaxed);
        done_.fetch_add(1, std::memory_order_acq_rel);
      }
    });
    int forbidden = 0;
    for (int i = 1; i <= rounds; ++i) {
      x_.store(0, std::memory_order_relaxed);
      y_.store(0, std::memory_order_relaxed);
      done_.store(0, std::memory_order_relaxed);
      round_.store(i, std::memory_order_release);
      wait_until([&] { return done_.load(std::memory_order_acquire) == 2; });
      if (r1_ == 0 && r2_ == 0) ++forbidden;
    }
    reader.join();
    writer.join();
    EXPECT_TRUE(pinned_ok.load());
    EXPECT_FALSE(barrier_failed_.load());
    return forbidden;
  }

 private:
  alignas(64) std::atomic<int> x_{0};
  alignas(64) std::atomic<int> y_{0};
  alignas(64) std::atomic<int> round_{0};
  alignas(64) std::atomic<int> done_{0};
  alignas(64) int r1_ = 0;
  int r2_ = 0;
  std::atomic<bool> barrier_failed_{false};
};

// The kernel's count of TLB shootdowns received by `cpu`, or -1.
long long tlb_shootdowns(int cpu) {
  std::ifstream in("/proc/interrupts");
  std::string header;
  if (!std::getline(in, header)) return -1;
  std::istringstream names(header);
  std::string name;
  int column = -1;
  for (int i = 0; names >> name; ++i)
    if (name == "CPU" + std::to_string(cpu)) column = i;
  if (column < 0) return -1;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    if (label != "TLB:") continue;
    long long count = -1;
    for (int i = 0; i <= column; ++i)
      if (!(fields >> count)) return -1;
    return count;
  }
  return -1;
}

class PageBarrierLitmus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!run_page_protection_barrier())
      GTEST_SKIP() << "no page-protection barrier here (it is x86's only)";
    cpus_ = two_cpus();
    if (cpus_.size() < 2) GTEST_SKIP() << "one CPU: stores are never reordered with a later load";
  }
  std::vector<int> cpus_;
};

TEST_F(PageBarrierLitmus, NoBarrierShowsTheReorderingTheBarrierForbids) {
  StoreBuffering sb;
  // Batches until one shows it: on a loaded machine the two threads may
  // seldom run at the same moment.
  int seen = 0;
  for (int batch = 0; batch < 20 && seen == 0; ++batch)
    seen = sb.forbidden_outcomes(200000, false, cpus_[0], cpus_[1]);
  EXPECT_GT(seen, 0)
      << "without a barrier the harness never saw r1 == r2 == 0: it cannot tell a barrier from none";
}

TEST_F(PageBarrierLitmus, WithTheBarrierNoStoreIsReorderedWithALaterLoad) {
  StoreBuffering sb;
  EXPECT_EQ(sb.forbidden_outcomes(50000, true, cpus_[0], cpus_[1]), 0);
}

TEST_F(PageBarrierLitmus, EachRunInterruptsTheOtherThreadsCpu) {
  if (tlb_shootdowns(cpus_[1]) < 0) GTEST_SKIP() << "no per-CPU TLB shootdown count in /proc/interrupts";
  std::atomic<bool> stop{false};
  std::atomic<bool> pinned{false};
  // A thread of the process running on the other CPU, as a reader would be.
  std::thread spinner([&] {
    pinned = pin_to(cpus_[1]);
    while (!stop.load(std::memory_order_relaxed)) {}
  });
  cpu_set_t own;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof own, &own), 0);
  ASSERT_TRUE(pin_to(cpus_[0]));
  while (!pinned.load()) std::this_thread::yield();
  // Batches of runs until one is counted: the other CPU may be running
  // another process for a while (a test pinned there too), which has no
  // stores of ours to drain and gets no interrupt.
  constexpr int kRuns = 2000;
  constexpr int kBatches = 50;
  bool ok = true;
  long long counted = 0;
  for (int batch = 0; batch < kBatches && counted == 0 && ok; ++batch) {
    const long long before = tlb_shootdowns(cpus_[1]);
    for (int i = 0; i < kRuns; ++i) ok = run_page_protection_barrier() && ok;
    counted = tlb_shootdowns(cpus_[1]) - before;
  }
  stop = true;
  spinner.join();
  pthread_setaffinity_np(pthread_self(), sizeof own, &own);
  EXPECT_TRUE(ok);
  // Not one per run: a hypervisor's paravirtual flush skips the interrupt
  // for a virtual CPU that is not running (it flushes at its next entry,
  // which drains its stores as well), so only some runs count.
  EXPECT_GT(counted, 0) << "no run of the barrier interrupted the CPU of the other running thread";
}

}  // namespace
