/*
 * Decodes the fuzzer's bytes into a Program and prints a Program or a single Op as text. Reader
 * goes once from front to back: the handlers' behaviours come first, and what is left becomes
 * steps of four bytes each, up to kMaxSteps. Since Op holds raw operand bytes, the text shows
 * those, not the slots they are later reduced to.
 */
#include "registry_program.h"

namespace qvfs_fuzz {
namespace {

// Bytes past the end read as zero, so every input decodes.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool done() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

Op read_op(Reader& in) {
  Op op;
  // The remainder keeps count_ itself from being drawn. With 36 codes, byte 39 gives 3, notify.
  op.code = static_cast<Code>(in.next() % static_cast<int>(Code::count_));
  op.a = in.next();
  op.b = in.next();
  op.c = in.next();
  return op;
}

// Indexed by Code, so the order must be the enum's: the assertion below catches a missing name,
// not two swapped ones.
const char* const kNames[] = {
    "add",          "remove",        "clear",          "notify",        "renew",
    "drop",         "make_strong",   "make_tracked",   "copy",          "move",
    "reset",        "release",       "block",          "unblock",       "wait",
    "wait_zero",    "empty",         "block_make",     "block_drop",    "scoped_make",
    "scoped_reset", "scoped_release","scoped_wait",    "scoped_destroy","scoped_move",
    "scoped_deref", "scoped_handle", "group_make",     "group_add",     "group_reset",
    "group_wait",   "group_destroy", "block_end",      "group_remove",  "same_handle",
    "remove_address",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<std::size_t>(Code::count_));

}  // namespace

Program decode(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Program p;
  for (Behaviour& b : p.handlers) {
    for (Action& a : b.actions) {
      const std::uint8_t k = in.next() % 8;
      // Of the eight values, 6 throws, 4 and 5 run a nested operation first, the rest just answer.
      // Byte 13 gives 5: run the operation, then answer false.
      a.kind = k == 6 ? Action::raise : (k == 4 || k == 5) ? Action::run_then_answer : Action::answer;
      a.result = k != 3 && k != 5;
      if (a.kind == Action::run_then_answer) a.nested = read_op(in);
    }
    b.has_end_op = (in.next() & 1) != 0;
    // Read only when the flag is set, so the flag shifts the meaning of all later bytes.
    if (b.has_end_op) b.end_op = read_op(in);
  }
  while (!in.done() && p.steps.size() < kMaxSteps) p.steps.push_back(read_op(in));
  return p;
}

std::string describe(const Op& op) {
  return std::string(kNames[static_cast<int>(op.code)]) + "(" + std::to_string(op.a) + "," +
         std::to_string(op.b) + "," + std::to_string(op.c) + ")";
}

std::string describe(const Program& p) {
  std::string s;
  for (int h = 0; h < kHandlers; ++h) {
    s += "handler " + std::to_string(h) + ":";
    for (const Action& a : p.handlers[h].actions) {
      if (a.kind == Action::raise) {
        s += " throw";
      } else {
        if (a.kind == Action::run_then_answer) s += " " + describe(a.nested) + "->";
        else s += " ";
        s += a.result ? "true" : "false";
      }
    }
    if (p.handlers[h].has_end_op) s += "; destructor " + describe(p.handlers[h].end_op);
    s += "\n";
  }
  for (std::size_t i = 0; i < p.steps.size(); ++i)
    s += "step " + std::to_string(i) + ": " + describe(p.steps[i]) + "\n";
  return s;
}

}  // namespace qvfs_fuzz
