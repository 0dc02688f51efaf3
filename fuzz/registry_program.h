// The program that registry_ops runs: decoded from the fuzzer's bytes, run
// once against the library and once against the reference model, and
// printed when the two disagree.
#ifndef QVFS_FUZZ_REGISTRY_PROGRAM_H
#define QVFS_FUZZ_REGISTRY_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvfs_fuzz {

// The universe a program works on: few enough objects that operations meet.
inline constexpr int kHandlers = 4;        // handler objects, by slot
inline constexpr int kHandles = 4;         // plain registration handles
inline constexpr int kScoped = 2;          // scoped handles
inline constexpr int kBlocks = 3;          // block objects
inline constexpr int kActions = 3;         // a handler's calls cycle through these
inline constexpr int kMaxLevel = 3;        // operations nested in handlers, at most
inline constexpr std::size_t kMaxSteps = 40;
// Nested operations in all, so that handlers that add themselves and notify
// from inside their calls cannot grow a program's work without bound.
inline constexpr int kMaxNested = 48;

enum class Code : std::uint8_t {
  add,             // add_handler(host's handler a)
  remove,          // remove_handler(host's handler a)
  clear,           // remove_all_handlers()
  notify,          // notification a % 5 through the dispatcher
  renew,           // handler slot a gets a new object, held by the host
  drop,            // the host lets go of handler a
  make_strong,     // handle a = handle of handler b
  make_tracked,    // handle a = tracked handle of handler b
  copy,            // handle a = handle b
  move,            // handle a = std::move(handle b)
  reset,           // handle a: reset()
  release,         // handle a: release()
  block,           // handle a: block()
  unblock,         // handle a: unblock()
  wait,            // handle a: reset_and_wait()
  wait_zero,       // handle a: reset_and_wait_for(0)
  empty,           // handle a = {}
  block_make,      // block object a made on handle b
  block_drop,      // block object a destroyed
  scoped_make,     // scoped a made for handler b, waiting end when c is odd
  scoped_reset,    // scoped a: reset()
  scoped_release,  // handle b = scoped a's release()
  scoped_wait,     // scoped a: reset_and_wait()
  scoped_destroy,  // scoped a destroyed
  scoped_move,     // scoped a = std::move(scoped b)
  scoped_deref,    // scoped a: *a read (or its refusal)
  scoped_handle,   // handle a = scoped b's registration()
  group_make,      // the group made again, waiting end when a is odd
  group_add,       // handle a = group.add(handler b), tracked when c is odd
  group_reset,     // group: reset()
  group_wait,      // group: reset_and_wait()
  group_destroy,   // the group destroyed
  block_end,       // block object a: unblock()
  group_remove,    // group: remove(handle a)
  same_handle,     // handle a == handle b, and their hashes
  remove_address,  // remove_handler(handler a's address, owning nothing), while it lives
  count_
};

struct Op {
  Code code = Code::notify;
  std::uint8_t a = 0, b = 0, c = 0;
};

// What a handler does when called.
struct Action {
  enum Kind : std::uint8_t { answer, run_then_answer, raise } kind = answer;
  bool result = true;
  Op nested;  // for run_then_answer
};

struct Behaviour {
  Action actions[kActions];
  bool has_end_op = false;  // its destructor runs end_op
  Op end_op;
};

struct Program {
  Behaviour handlers[kHandlers];
  std::vector<Op> steps;
};

Program decode(const std::uint8_t* data, std::size_t size);
std::string describe(const Op& op);
std::string describe(const Program& program);

// An operand as an index into the universe.
inline int handler_slot(std::uint8_t x) { return x % kHandlers; }
inline int handle_slot(std::uint8_t x) { return x % kHandles; }
inline int scoped_slot(std::uint8_t x) { return x % kScoped; }
inline int block_slot(std::uint8_t x) { return x % kBlocks; }
inline bool odd(std::uint8_t x) { return (x & 1) != 0; }

// The wait statuses, as the trace prints them.
inline constexpr int kWaitStopped = 0;
inline constexpr int kWaitInsideNotification = 2;
inline constexpr int kWaitNothingHeld = 3;
inline constexpr int kWaitRemovedNotWaited = 4;

// Whether a handler of this behaviour may be held by a strong handle: not if
// its destructor runs an operation, whose moment the model must know exactly
// (a handle's own state may keep its handler a while after the entry is
// gone, which the model leaves open).
inline bool may_be_held_by_handle(const Behaviour& b) { return !b.has_end_op; }

}  // namespace qvfs_fuzz

#endif  // QVFS_FUZZ_REGISTRY_PROGRAM_H
