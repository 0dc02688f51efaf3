// Where readers beside a writer lose their time. T readers, each on a CPU
// of its own, notify through the dispatcher (4 handlers unless told) in
// batches of 16 and time every batch; a helper on the first CPU does the
// mode's work at a steady rate:
//   none      nothing
//   churn     adds and removes one more handler, 10,000 pairs a second
//   barriers  one bare membarrier, 10,000 a second
// Prints the readers' throughput and how their time splits over batch
// durations: the common batch (under 1 µs, with its mean), the batches that
// meet a change (1-4 µs), and the longer stalls (interrupts, preemption).
// Usage: reader_stalls none|churn|barriers [readers] [seconds] [handlers]
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "counting_handler.h"
#include "qvfs_globals/progress_callback.h"

namespace {

using qv::shared::fs::FSProgressCallback;
using Clock = std::chrono::steady_clock;

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Batch durations, in ns: up to 1 µs, 4 µs, 16 µs, 64 µs, more.
constexpr int kBuckets = 5;
constexpr std::int64_t kBounds[kBuckets - 1] = {1000, 4000, 16000, 64000};
const char* const kNames[kBuckets] = {"< 1 us", "1-4 us", "4-16 us", "16-64 us", ">= 64 us"};

struct Tally {
  std::uint64_t notifications = 0;
  std::uint64_t count[kBuckets] = {};
  std::int64_t ns[kBuckets] = {};
};

}  // namespace

int main(int argc, char** argv) {
  const char* const mode = argc > 1 ? argv[1] : "churn";
  const int readers = argc > 2 ? std::atoi(argv[2]) : 4;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 2.0;
  const int handlers = argc > 4 ? std::atoi(argv[4]) : 4;
  const bool churn = std::strcmp(mode, "churn") == 0;
  const bool barriers = std::strcmp(mode, "barriers") == 0;
  if ((!churn && !barriers && std::strcmp(mode, "none") != 0) || readers < 1 || handlers < 0 ||
      seconds <= 0) {
    std::fprintf(stderr, "usage: reader_stalls none|churn|barriers [readers] [seconds] [handlers]\n");
    return 2;
  }
  if (readers + 1 > static_cast<int>(std::thread::hardware_concurrency()))
    std::fprintf(stderr, "note: %d readers and the helper share %u CPUs\n", readers,
                 std::thread::hardware_concurrency());
  if (barriers) syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0);

  const auto installed = qvfs_bench::make_counting_handlers(handlers);
  for (const auto& h : installed) FSProgressCallback::add_handler(h);
  const auto extra = qvfs_bench::make_counting_handlers(1).front();

  std::atomic<bool> go{false}, stop{false};
  std::vector<Tally> tallies(static_cast<std::size_t>(readers));
  std::vector<std::thread> threads;
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&, r] {
      pin((r + 1) % cpus);
      FSProgressCallback& dispatcher = FSProgressCallback::get_dispatcher();
      Tally t;
      while (!go.load()) {
      }
      std::int64_t last = now_ns();
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 16; ++k) dispatcher.notify_pos(nullptr, k, 0);
        t.notifications += 16;
        const std::int64_t now = now_ns();
        int b = 0;
        while (b < kBuckets - 1 && now - last >= kBounds[b]) ++b;
        ++t.count[b];
        t.ns[b] += now - last;
        last = now;
      }
      tallies[static_cast<std::size_t>(r)] = t;
    });
  std::thread helper([&] {
    pin(0);
    while (!go.load()) {
    }
    auto next = Clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
      if (churn) {
        FSProgressCallback::add_handler(extra);
        FSProgressCallback::remove_handler(extra);
      } else if (barriers) {
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
      }
      next += std::chrono::microseconds(100);
      std::this_thread::sleep_until(next);
    }
  });
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  helper.join();

  Tally all;
  std::int64_t total_ns = 0;
  for (const Tally& t : tallies) {
    all.notifications += t.notifications;
    for (int b = 0; b < kBuckets; ++b) {
      all.count[b] += t.count[b];
      all.ns[b] += t.ns[b];
      total_ns += t.ns[b];
    }
  }
  std::printf("%s, %d readers, %d handlers: %.1f M notifications/s per reader\n", mode, readers,
              handlers, static_cast<double>(all.notifications) / seconds / readers / 1e6);
  for (int b = 0; b < kBuckets; ++b)
    std::printf("  %-9s %10.0f batches/s per reader  %5.1f %% of the time%s\n", kNames[b],
                static_cast<double>(all.count[b]) / seconds / readers,
                total_ns > 0 ? 100.0 * static_cast<double>(all.ns[b]) / static_cast<double>(total_ns) : 0.0,
                b == 0 && all.count[0] > 0
                    ? (std::string(", mean ") +
                       std::to_string(all.ns[0] / static_cast<std::int64_t>(all.count[0])) + " ns")
                          .c_str()
                    : "");
  return 0;
}
