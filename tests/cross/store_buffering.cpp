// Store-buffering litmus test of sequentially consistent atomics: two
// threads each store 1 to their own variable and then load the other's.
// Sequential consistency forbids both loads reading 0. Prints how many of
// the rounds showed that outcome. Run by scripts/cross-test.sh under each
// emulator, which decides from it whether the all-atomic fence mode's
// multi-threaded tests can mean anything there.
// Usage: qvfs_store_buffering [ROUNDS]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<int> x{0}, y{0};
// Round numbers: the first thread opens a round, both report its end. The
// threads spin rather than sleep, so that their stores and loads overlap.
std::atomic<long> opened{-1}, second_done{-1};
int seen_by_first = 0, seen_by_second = 0;

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  long forbidden = 0;
  std::thread second([rounds] {
    for (long i = 0; i < rounds; ++i) {
      while (opened.load(std::memory_order_acquire) != i) std::this_thread::yield();
      y.store(1, std::memory_order_seq_cst);
      seen_by_second = x.load(std::memory_order_seq_cst);
      second_done.store(i, std::memory_order_release);
    }
  });
  for (long i = 0; i < rounds; ++i) {
    x.store(0, std::memory_order_relaxed);
    y.store(0, std::memory_order_relaxed);
    opened.store(i, std::memory_order_release);
    x.store(1, std::memory_order_seq_cst);
    seen_by_first = y.load(std::memory_order_seq_cst);
    while (second_done.load(std::memory_order_acquire) != i) std::this_thread::yield();
    if (seen_by_first == 0 && seen_by_second == 0) ++forbidden;
  }
  second.join();
  std::printf("%ld of %ld\n", forbidden, rounds);
  return 0;
}
