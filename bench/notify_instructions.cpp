// Sends N notify_pos with no handler registered, through the dispatcher or
// through one of the unguarded loops: run under `valgrind --tool=callgrind`
// with two values of N, the difference of the instruction counts divided by
// the difference of N is the fixed cost of one notification, start-up
// excluded. `two_a_turn` is the loop of the dispatcher's own shape, the
// reference its fixed cost is held to; `unguarded` the one-call peer.
//
// Usage: notify_instructions dispatcher|unguarded|two_a_turn|unrolled N
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "peer_dispatchers.h"
#include "qvfs_globals/progress_callback.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: notify_instructions dispatcher|unguarded|two_a_turn|unrolled N\n";
    return 2;
  }
  std::unique_ptr<qv::shared::fs::FSProgressCallback> loop;
  if (std::strcmp(argv[1], "unguarded") == 0) loop = qvfs_bench::make_unguarded({});
  else if (std::strcmp(argv[1], "two_a_turn") == 0) loop = qvfs_bench::make_unguarded_two_a_turn({});
  else if (std::strcmp(argv[1], "unrolled") == 0) loop = qvfs_bench::make_unguarded_unrolled({});
  else if (std::strcmp(argv[1], "dispatcher") != 0) {
    std::cerr << "unknown loop: " << argv[1] << "\n";
    return 2;
  }
  qv::shared::fs::FSProgressCallback* volatile target =
      loop ? loop.get() : &qv::shared::fs::FSProgressCallback::get_dispatcher();
  const long n = std::atol(argv[2]);
  long answers = 0;
  for (long i = 0; i < n; ++i) answers += target->notify_pos(nullptr, i, 0) ? 1 : 0;
  return answers == n ? 0 : 1;
}
