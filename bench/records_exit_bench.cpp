// What threads whose first notification comes in glibc's last round of
// thread-exit destructors leave behind: N such threads run one after
// another, then the process's peak RSS and an add_handler + remove_handler
// pair (16 handlers registered, median of 2,000) are compared with before.
// Through the public interface only.
//
//   records_exit_bench [N] [live]     (default: 100000)
//
// With `live`, another thread that has notified once stays alive throughout,
// so that writers never have the fast path of "no other thread holds a
// record", before or after.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "qvfs_globals/progress_callback.h"

namespace {

using qv::shared::fs::FSProgressCallback;

pthread_key_t g_key;

// Re-arms itself until the last round, then sends the thread's first notification.
void last_round(void* value) {
  const auto round = reinterpret_cast<std::uintptr_t>(value);
  if (round < PTHREAD_DESTRUCTOR_ITERATIONS) {
    pthread_setspecific(g_key, reinterpret_cast<void*>(round + 1));
    return;
  }
  FSProgressCallback::get_dispatcher().notify_alive(nullptr);
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double median_pair_micros() {
  const auto extra = boost::make_shared<FSProgressCallback>();
  std::vector<double> took;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    FSProgressCallback::add_handler(extra);
    FSProgressCallback::remove_handler(extra);
    took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 100000;
  const bool live_reader = argc > 2 && std::string_view(argv[2]) == "live";
  std::atomic<bool> done{false};
  std::atomic<bool> notified{false};
  std::thread reader;
  if (live_reader) {
    reader = std::thread([&] {
      FSProgressCallback::get_dispatcher().notify_alive(nullptr);
      notified = true;
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!notified.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 16; ++i) FSProgressCallback::add_handler(boost::make_shared<FSProgressCallback>());
  pthread_key_create(&g_key, &last_round);
  const long rss_before = peak_rss_kib();
  const double pair_before = median_pair_micros();
  for (int t = 0; t < threads; ++t)
    std::thread([] { pthread_setspecific(g_key, reinterpret_cast<void*>(1)); }).join();
  const long rss_after = peak_rss_kib();
  const double pair_after = median_pair_micros();
  std::printf("%d threads notifying first in the last exit round%s: peak RSS %ld -> %ld KiB (+%ld),"
              " add+remove pair %.2f -> %.2f us\n",
              threads, live_reader ? ", another reader alive" : "", rss_before, rss_after,
              rss_after - rss_before, pair_before, pair_after);
  done = true;
  if (reader.joinable()) reader.join();
  pthread_key_delete(g_key);
  FSProgressCallback::remove_all_handlers();
}
