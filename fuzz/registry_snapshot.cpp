/*
 * Turns snapshots into text: one function prints a whole snapshot on a single line, the other
 * gives a line for each point where the library's snapshot breaks the model's. Neither keeps
 * state, and a field added to Snapshot stays unprinted and uncompared until code here reads it.
 */
#include "registry_snapshot.h"

namespace qvfs_fuzz {

std::string describe(const Snapshot& s) {
  std::string out;
  for (int i = 0; i < kHandles; ++i)
    out += "h" + std::to_string(i) + "{c" + std::to_string(s.connected[i]) + " b" +
           std::to_string(s.blocked[i]) + " " + std::to_string(s.handler[i]) + "} ";
  for (int i = 0; i < kScoped; ++i)
    out += "s" + std::to_string(i) + "{" + std::to_string(s.scoped_bool[i]) + " " +
           std::to_string(s.scoped_get[i]) + " " + std::to_string(s.scoped_handler[i]) + "} ";
  out += "blocking ";
  for (int i = 0; i < kBlocks; ++i) out += std::to_string(s.blocking[i]) + " ";
  out += "group " + std::to_string(s.group_size) + " alive ";
  // Capitals and 1 mean alive, l and 0 destroyed; either letter means the object may linger.
  for (int i = 0; i < kHandlers; ++i) out += s.alive[i] ? (s.may_linger[i] ? 'L' : '1') : (s.may_linger[i] ? 'l' : '0');
  return out;
}

std::string differences(const Snapshot& real, const Snapshot& model) {
  std::string d;
  // The wildcard counts on the model's side only: real -2 against model 0 is still reported.
  const auto check = [&](const char* what, int i, int r, int m) {
    if (r != m && m != kAnyAnswer)
      d += std::string(what) + "[" + std::to_string(i) + "] is " + std::to_string(r) + ", model " +
           std::to_string(m) + "\n";
  };
  for (int i = 0; i < kHandles; ++i) {
    check("handle.connected", i, real.connected[i], model.connected[i]);
    check("handle.blocked", i, real.blocked[i], model.blocked[i]);
    check("handle.handler", i, real.handler[i], model.handler[i]);
  }
  for (int i = 0; i < kScoped; ++i) {
    check("scoped.bool", i, real.scoped_bool[i], model.scoped_bool[i]);
    check("scoped.get", i, real.scoped_get[i], model.scoped_get[i]);
    check("scoped.handler", i, real.scoped_handler[i], model.scoped_handler[i]);
  }
  for (int i = 0; i < kBlocks; ++i) check("block.blocking", i, real.blocking[i], model.blocking[i]);
  check("group.size", 0, real.group_size, model.group_size);
  for (int i = 0; i < kHandlers; ++i) {
    // Destruction too early is reported even when may_linger is set; that flag excuses only an
    // object that outlives the model's.
    if (model.alive[i] && !real.alive[i]) d += "handler " + std::to_string(i) + " destroyed, model alive\n";
    if (!model.alive[i] && real.alive[i] && !model.may_linger[i])
      d += "handler " + std::to_string(i) + " alive, model destroyed\n";
  }
  return d;
}

}  // namespace qvfs_fuzz
