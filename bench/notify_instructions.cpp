// Sends N notify_pos with no handler registered, through the dispatcher or
// through the unguarded loop: run under `valgrind --tool=callgrind` with two
// values of N, the difference of the instruction counts divided by the
// difference of N is the fixed cost of one notification, start-up excluded.
//
// Usage: notify_instructions dispatcher|unguarded N
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "peer_dispatchers.h"
#include "qvfs_globals/progress_callback.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: notify_instructions dispatcher|unguarded N\n";
    return 2;
  }
  const auto unguarded = qvfs_bench::make_unguarded({});
  qv::shared::fs::FSProgressCallback* volatile target =
      std::strcmp(argv[1], "unguarded") == 0 ? unguarded.get()
                                             : &qv::shared::fs::FSProgressCallback::get_dispatcher();
  const long n = std::atol(argv[2]);
  long answers = 0;
  for (long i = 0; i < n; ++i) answers += target->notify_pos(nullptr, i, 0) ? 1 : 0;
  return answers == n ? 0 : 1;
}
