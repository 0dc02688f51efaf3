// What a burst of threads leaves behind. For each R, R threads are started
// and kept alive together; once all are up, each sends its first
// notification, timed on its own thread. When all have ended, one
// add_handler + remove_handler pair is timed many times. Bursts run in the
// order given, in one process, as in a server whose pool grows: the figures
// for a burst include what the bursts before it left.
//
//   records_burst_bench [R ...]        (default: 64 128 1024 4096)
//
// Prints a table: the median first notification over the burst's threads,
// the median over the tenth that notified last, the slowest, and the median
// pair after. Then a thread lifecycle: waves of 50 threads, each started,
// notifying for the first time and ending, and the median of those first
// notifications.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "counting_handler.h"
#include "qvfs_globals/progress_callback.h"

namespace {

using qv::shared::fs::FSProgressCallback;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Burst {
  explicit Burst(int threads) : ready(threads), done(threads), started(threads), took(threads) {}
  std::barrier<> ready, done;
  std::vector<Clock::time_point> started;
  std::vector<double> took;  // microseconds
};

struct ThreadArg {
  Burst* burst;
  int index;
};

void* burst_thread(void* p) {
  const auto [burst, index] = *static_cast<ThreadArg*>(p);
  burst->ready.arrive_and_wait();  // every thread of the burst is alive
  const Clock::time_point t0 = Clock::now();
  FSProgressCallback::get_dispatcher().notify_pos(nullptr, 1, 2);
  const Clock::time_point t1 = Clock::now();
  burst->started[index] = t0;
  burst->took[index] = micros(t1 - t0);
  burst->done.arrive_and_wait();  // and stays alive until all have notified
  return nullptr;
}

struct BurstFigures {
  double median, last_tenth, worst;
};

// Runs one burst.
BurstFigures run_burst(int threads) {
  Burst burst(threads);
  std::vector<ThreadArg> args(threads);
  std::vector<pthread_t> ids(threads);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);  // thousands of threads, small stacks
  for (int t = 0; t < threads; ++t) {
    args[t] = {&burst, t};
    if (pthread_create(&ids[t], &attr, &burst_thread, &args[t]) != 0) {
      std::fprintf(stderr, "cannot start thread %d of %d\n", t, threads);
      std::exit(1);
    }
  }
  pthread_attr_destroy(&attr);
  for (pthread_t id : ids) pthread_join(id, nullptr);

  std::vector<int> order(threads);
  for (int t = 0; t < threads; ++t) order[t] = t;
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return burst.started[a] < burst.started[b]; });
  std::vector<double> last_tenth;
  for (std::size_t i = order.size() - std::max<std::size_t>(1, order.size() / 10); i < order.size();
       ++i)
    last_tenth.push_back(burst.took[order[i]]);
  return {median(burst.took), median(last_tenth),
          *std::max_element(burst.took.begin(), burst.took.end())};
}

// Waves of `threads` threads that each notify once and end; the median
// first notification.
double lifecycle(int threads, int waves) {
  std::vector<double> took;
  took.reserve(static_cast<std::size_t>(threads) * waves);
  std::vector<double> wave(threads);
  for (int w = 0; w < waves; ++w) {
    std::vector<std::thread> started;
    for (int t = 0; t < threads; ++t)
      started.emplace_back([&wave, t] {
        const Clock::time_point t0 = Clock::now();
        FSProgressCallback::get_dispatcher().notify_pos(nullptr, 1, 2);
        wave[t] = micros(Clock::now() - t0);
      });
    for (auto& t : started) t.join();
    took.insert(took.end(), wave.begin(), wave.end());
  }
  return median(took);
}

double median_pair(const qvfs_bench::HandlerPtr& extra, int pairs) {
  std::vector<double> took;
  took.reserve(pairs);
  for (int i = 0; i < pairs; ++i) {
    const Clock::time_point t0 = Clock::now();
    FSProgressCallback::add_handler(extra);
    FSProgressCallback::remove_handler(extra);
    took.push_back(micros(Clock::now() - t0));
  }
  return median(took);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {64, 128, 1024, 4096};

  // As in dispatch_bench's writer figures: 16 cheap handlers registered.
  const auto handlers = qvfs_bench::make_counting_handlers(16);
  for (const auto& h : handlers) FSProgressCallback::add_handler(h);
  const auto extra = qvfs_bench::make_counting_handlers(1).front();
  constexpr int kPairs = 2000;

  std::printf("| R (threads alive together) | first notification, median | last tenth, median |"
              " slowest | add+remove pair after, median |\n|---|---|---|---|---|\n");
  std::printf("| before any burst | | | | %.2f us |\n", median_pair(extra, kPairs));
  for (const int r : sizes) {
    const BurstFigures f = run_burst(r);
    const double pair = median_pair(extra, kPairs);
    std::printf("| %d | %.2f us | %.2f us | %.2f us | %.2f us |\n", r, f.median, f.last_tenth,
                f.worst, pair);
  }
  std::printf("| lifecycle, 50 at a time, 200 waves | %.2f us | | | |\n", lifecycle(50, 200));
  FSProgressCallback::remove_all_handlers();
}
