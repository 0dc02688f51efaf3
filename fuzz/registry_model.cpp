#include "registry_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qvfs_fuzz {

bool trace_matches(const std::string& real, const std::string& model, bool prefix) {
  std::size_t i = 0, j = 0;
  while (i < real.size() && j < model.size()) {
    if (model.compare(j, 3, "w? ") == 0 && real[i] == 'w') {
      i = real.find(' ', i) + 1;
      j += 3;
      continue;
    }
    if (real[i] != model[j]) return false;
    ++i, ++j;
  }
  return j == model.size() && (prefix || i == real.size());
}

namespace {

struct ModelRaised {};

// QVFS_FUZZ_TOLERATE names known faults whose answers the model accepts, so
// that a run on a library that has them can look for the others.
bool tolerated(const char* fault) {
  const char* list = std::getenv("QVFS_FUZZ_TOLERATE");
  return list != nullptr && std::strstr(list, fault) != nullptr;
}

// A handler object: held by the host, by direct entries not yet released,
// by the forwarders of strong handles, and for the length of a call by a
// tracked entry that reached it.
struct Object {
  int slot = 0;
  int gen = 0;
  bool alive = true;
  int pins = 0;
  bool ever_strong = false;
  bool ever_tracked = false;
};

// One entry of the list. Out of the list, it is still held (and its handler
// with it) by every notification in progress that took it in its snapshot:
// the last of them releases it on its way out; with none, the removal does.
struct Entry {
  bool handle = false;
  int object = -1;  // direct entries
  int state = -1;   // handles' entries
  bool in_list = true;
  bool released = false;
  int seen_by = 0;
};

// What the copies of one handle share.
struct Handle {
  enum Status { connected, removed, released };
  int object = -1;
  bool tracked = false;
  Status status = connected;
  int entry = -1;
  int handle_blocks = 0;  // block() not yet matched by unblock()
  int object_blocks = 0;  // block objects alive that block it
  bool out_by_other = false;  // removed by a clearing or its tracked handler's end
  bool released_after_out = false;
};

struct Scoped {
  bool exists = false;
  int handle = -1;   // -1: moved from
  int points = -1;   // the object operator* reaches; -1 none
  bool wait = false;
};

struct Block {
  bool exists = false;
  int handle = -1;
  bool holds = false;
};

struct Group {
  bool exists = false;
  bool wait = false;
  std::vector<int> members;
};

}  // namespace

struct ModelWorld::State {
  explicit State(const Program& p) : program(p) {}

  const Program& program;
  std::string trace;
  std::vector<Object> objects;
  std::vector<Entry> entries;
  std::vector<Handle> states;
  std::vector<int> list;  // entries in the list, front to back
  int host[kHandlers] = {};
  int current[kHandlers] = {};
  unsigned calls[kHandlers] = {};
  int handles[kHandles] = {-1, -1, -1, -1};
  Scoped scoped[kScoped];
  Block blocks[kBlocks];
  Group group;
  int depth = 0, level = 0;
  int releasing = 0;  // the library's releases under way (destructors they run)
  int nested_ops = 0;
  bool finishing = false;

  int make_object(int slot, int gen) {
    objects.push_back(Object{slot, gen});
    return static_cast<int>(objects.size()) - 1;
  }
  int identity(int object) const {
    return object < 0 ? -1 : objects[object].slot * 1000 + objects[object].gen;
  }

  // Whether the handle's answers may be those of the known fault that
  // tolerate() names: removed from outside, it still says it is registered.
  bool stale(int h) const { return tolerate_stale && h >= 0 && states[h].out_by_other; }
  const bool tolerate_stale = tolerated("stale-answers");
  // The known fault: block() and blocked() of a handle whose entry is gone.
  const bool tolerate_blocked_when_gone = tolerated("blocked-when-gone");

  // The order in which one release drops several references, each of which
  // may run a destructor before the next is dropped, is not fixed by the
  // headers: a step is run once per order until one fits the library's
  // answers (ModelWorld::explore). A run replays `forced` at its first
  // choices and takes the first option after them; `chosen` and `options`
  // record every choice it made, for the next order to try. A run whose
  // trace has left the library's (`target`) stops choosing: it has failed.
  std::vector<int> forced, chosen, options;
  const std::string* target = nullptr;
  bool diverged = false;

  int choose(int n) {
    if (n == 1) return 0;
    if (target != nullptr && !diverged && !trace_matches(*target, trace, true)) diverged = true;
    if (diverged) return 0;
    const std::size_t at = chosen.size();
    const int c = at < forced.size() ? forced[at] : 0;
    chosen.push_back(c);
    options.push_back(n);
    return c;
  }

  // Releases what of `batch` nothing holds any more, in the order chosen.
  void release_batch(std::vector<int> batch) {
    for (;;) {
      std::vector<std::size_t> free;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const Entry& en = entries[batch[i]];
        if (!en.in_list && !en.released && en.seen_by == 0) free.push_back(i);
      }
      if (free.empty()) return;
      const std::size_t i = free[choose(static_cast<int>(free.size()))];
      const int e = batch[i];
      batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(i));
      try_release(e);
    }
  }

  bool in_list(int h) const { return h >= 0 && states[h].entry >= 0 && entries[states[h].entry].in_list; }
  bool connected(int h) const { return h >= 0 && states[h].status == Handle::connected; }
  bool blocked(int h) const {
    return in_list(h) && states[h].handle_blocks + states[h].object_blocks > 0;
  }
  int handler_of(int h) const {
    return connected(h) && objects[states[h].object].alive ? states[h].object : -1;
  }

  int refs(int o) const {
    int n = objects[o].pins;
    for (int h : host) n += h == o;
    for (const Entry& e : entries) {
      if (e.released) continue;
      if (!e.handle && e.object == o) ++n;
      if (e.handle && !states[e.state].tracked && states[e.state].object == o) ++n;
    }
    return n;
  }

  void maybe_destroy(int o) {
    if (o < 0 || !objects[o].alive || refs(o) != 0) return;
    objects[o].alive = false;
    // A tracked entry is out of the list as soon as its handler is gone.
    for (Handle& h : states) {
      if (!h.tracked || h.object != o) continue;
      if (h.status == Handle::connected) {
        h.status = Handle::removed;
        h.out_by_other = true;
      }
      take_out(h.entry);
    }
    const Behaviour& b = program.handlers[objects[o].slot];
    if (!b.has_end_op) return;
    trace += "d" + std::to_string(objects[o].slot) + " ";
    nested(b.end_op);
  }

  // Out of the list, not yet released.
  void take_out(int e) {
    if (e < 0 || !entries[e].in_list) return;
    entries[e].in_list = false;
    list.erase(std::find(list.begin(), list.end(), e));
    if (entries[e].handle && states[entries[e].state].status == Handle::connected) {
      states[entries[e].state].status = Handle::removed;
      states[entries[e].state].out_by_other = true;
    }
  }

  void try_release(int e) {
    Entry& en = entries[e];
    if (en.in_list || en.released || en.seen_by != 0) return;
    en.released = true;
    ++releasing;
    maybe_destroy(en.handle ? states[en.state].object : en.object);
    --releasing;
  }

  void remove_entry(int e) {
    take_out(e);
    if (e >= 0) try_release(e);
  }

  // remove_handler: the first direct entry of the object.
  void remove_first(int o) {
    for (int e : list) {
      if (!entries[e].handle && entries[e].object == o) {
        remove_entry(e);
        return;
      }
    }
  }

  int add_entry(Entry e) {
    entries.push_back(e);
    const int id = static_cast<int>(entries.size()) - 1;
    list.push_back(id);
    return id;
  }

  int make_handle(int object, bool tracked) {
    states.push_back(Handle{});
    const int h = static_cast<int>(states.size()) - 1;
    states[h].object = object;
    states[h].tracked = tracked;
    (tracked ? objects[object].ever_tracked : objects[object].ever_strong) = true;
    Entry e;
    e.handle = true;
    e.state = h;
    states[h].entry = add_entry(e);
    return h;
  }

  void reset(int h) {
    if (!connected(h)) return;
    states[h].status = Handle::removed;
    remove_entry(states[h].entry);
  }

  void release(int h) {
    if (connected(h)) states[h].status = Handle::released;
    // Released after a removal from outside: whether a wait then answers
    // "nothing held" or "stopped" the headers leave open.
    if (h >= 0 && states[h].out_by_other) states[h].released_after_out = true;
  }

  // What a waiting removal answers, and does: refused inside a
  // notification; nothing held by an empty or released handle; inside one
  // of the library's releases (a destructor that a release runs), removed
  // without waiting; else removed, and at no depth its forwarder is gone
  // before the wait returns.
  void wait(int h) {
    if (depth > 0) {
      trace += "w" + std::to_string(kWaitInsideNotification) + " ";
      return;
    }
    if (stale(h) || (h >= 0 && states[h].released_after_out)) {
      reset(h);
      trace += "w? ";
      return;
    }
    if (h < 0 || states[h].status == Handle::released) {
      trace += "w" + std::to_string(kWaitNothingHeld) + " ";
      return;
    }
    reset(h);
    trace += "w" + std::to_string(releasing > 0 ? kWaitRemovedNotWaited : kWaitStopped) + " ";
  }

  void end_scoped(Scoped& s) {
    // Removing and waiting, or only removing where the wait is refused:
    // the entry is out either way, and no trace tells them apart.
    reset(s.handle);
  }

  void drop_block(Block& b) {
    if (b.exists && b.holds && in_list(b.handle)) --states[b.handle].object_blocks;
    b = Block{};
  }

  std::vector<int> take_group() {
    std::vector<int> taken;
    taken.swap(group.members);
    return taken;
  }

  // Every member removed, then each waited for: "removed, not waited" if
  // any member answered so, inside a release.
  void group_wait() {
    if (depth > 0) {
      trace += "w" + std::to_string(kWaitInsideNotification) + " ";
      return;
    }
    bool only_removed = false;
    for (int h : take_group()) {
      only_removed = only_removed || (releasing > 0 && states[h].status != Handle::released);
      reset(h);
    }
    trace += "w" + std::to_string(only_removed ? kWaitRemovedNotWaited : kWaitStopped) + " ";
  }

  void destroy_group() {
    if (!group.exists) return;
    for (int h : take_group()) reset(h);
    group = Group{};
  }

  bool call(int o, int kind) {
    trace += "c" + std::to_string(objects[o].slot) + "." + std::to_string(kind) + " ";
    const int slot = objects[o].slot;
    const Action& a = program.handlers[slot].actions[calls[slot]++ % kActions];
    if (a.kind == Action::raise) throw ModelRaised{};
    if (a.kind == Action::run_then_answer) nested(a.nested);
    return a.result;
  }

  // A tracked entry holds its handler for the length of the call.
  bool call_tracked(int o, int kind) {
    struct Pin {
      State& s;
      int o;
      Pin(State& st, int ob) : s(st), o(ob) { ++s.objects[o].pins; }
      ~Pin() {
        --s.objects[o].pins;
        s.maybe_destroy(o);
      }
    } pin(*this, o);
    return call(o, kind);
  }

  bool dispatch(int kind) {
    struct InProgress {
      State& s;
      std::vector<int> snapshot;
      explicit InProgress(State& st) : s(st), snapshot(st.list) {
        for (int e : snapshot) ++s.entries[e].seen_by;
        ++s.depth;
      }
      ~InProgress() {
        --s.depth;
        for (int e : snapshot) --s.entries[e].seen_by;
        s.release_batch(snapshot);
      }
    } in(*this);
    for (int e : in.snapshot) {
      const Entry& en = entries[e];
      if (!en.in_list) continue;
      bool go_on;
      if (!en.handle) {
        go_on = call(en.object, kind);
      } else {
        const Handle& h = states[en.state];
        if (blocked(en.state)) continue;
        if (!objects[h.object].alive) continue;
        go_on = h.tracked ? call_tracked(h.object, kind) : call(h.object, kind);
      }
      if (!go_on && kind != 4) return false;
    }
    return true;
  }

  void notify(int kind) {
    try {
      trace += dispatch(kind) ? "=1 " : "=0 ";
    } catch (const ModelRaised&) {
      trace += "=x ";
    }
  }

  void nested(const Op& op) {
    if (level >= kMaxLevel || nested_ops >= kMaxNested || finishing || diverged) return;
    ++nested_ops;
    ++level;
    trace += "[ ";
    run(op);
    trace += "] ";
    --level;
  }

  // An object gets handles of one kind only (as in the library's run).
  bool may_hold(int slot) const {
    return host[slot] >= 0 && may_be_held_by_handle(program.handlers[slot]) && !objects[host[slot]].ever_tracked;
  }
  bool may_track(int slot) const { return host[slot] >= 0 && !objects[host[slot]].ever_strong; }

  void run(const Op& op);
};

void ModelWorld::State::run(const Op& op) {
  const int hs = handler_slot(op.a), hb = handler_slot(op.b);
  const int r = handle_slot(op.a), rb = handle_slot(op.b);
  const int sc = scoped_slot(op.a), sb = scoped_slot(op.b);
  switch (op.code) {
    case Code::add:
      if (host[hs] >= 0) {
        Entry e;
        e.object = host[hs];
        add_entry(e);
      }
      break;
    case Code::remove:
      if (host[hs] >= 0) remove_first(host[hs]);
      break;
    case Code::remove_address:
      if (objects[current[hs]].alive) remove_first(current[hs]);
      break;
    case Code::clear: {
      const std::vector<int> all = list;
      for (int e : all) take_out(e);
      release_batch(all);
      break;
    }
    case Code::notify:
      notify(op.a % 5);
      break;
    case Code::renew: {
      const int fresh = make_object(hs, objects[current[hs]].gen + 1);
      const int old = host[hs];
      host[hs] = fresh;
      current[hs] = fresh;
      maybe_destroy(old);
      break;
    }
    case Code::drop: {
      const int old = host[hs];
      host[hs] = -1;
      maybe_destroy(old);
      break;
    }
    case Code::make_strong:
      if (may_hold(hb)) handles[r] = make_handle(host[hb], false);
      break;
    case Code::make_tracked:
      if (may_track(hb)) handles[r] = make_handle(host[hb], true);
      break;
    case Code::copy:
      handles[r] = handles[rb];
      break;
    case Code::move:
      if (r != rb) {
        handles[r] = handles[rb];
        handles[rb] = -1;
      }
      break;
    case Code::reset:
      reset(handles[r]);
      break;
    case Code::release:
      release(handles[r]);
      break;
    case Code::block:
      if (in_list(handles[r])) ++states[handles[r]].handle_blocks;
      break;
    case Code::unblock:
      if (in_list(handles[r]) && states[handles[r]].handle_blocks > 0) --states[handles[r]].handle_blocks;
      break;
    case Code::wait:
    case Code::wait_zero:
      wait(handles[r]);
      break;
    case Code::empty:
      handles[r] = -1;
      break;
    case Code::block_make: {
      Block& b = blocks[block_slot(op.a)];
      drop_block(b);
      b.exists = true;
      b.handle = handles[rb];
      b.holds = in_list(b.handle);
      if (b.holds) ++states[b.handle].object_blocks;
      break;
    }
    case Code::block_drop:
      drop_block(blocks[block_slot(op.a)]);
      break;
    case Code::scoped_make:
      if (may_hold(hb)) {
        if (scoped[sc].exists) end_scoped(scoped[sc]);
        scoped[sc] = Scoped{true, make_handle(host[hb], false), host[hb], odd(op.c)};
      }
      break;
    case Code::scoped_reset:
      if (scoped[sc].exists) reset(scoped[sc].handle);
      break;
    case Code::scoped_release:
      // The scope lets go; the handle it hands back still names the entry.
      if (scoped[sc].exists) {
        handles[rb] = scoped[sc].handle;
        scoped[sc].handle = scoped[sc].points = -1;
      }
      break;
    case Code::scoped_wait:
      if (scoped[sc].exists) wait(scoped[sc].handle);
      break;
    case Code::scoped_destroy:
      if (scoped[sc].exists) end_scoped(scoped[sc]);
      scoped[sc] = Scoped{};
      break;
    case Code::scoped_move:
      if (sc != sb && scoped[sb].exists) {
        if (scoped[sc].exists) end_scoped(scoped[sc]);
        scoped[sc] = scoped[sb];
        scoped[sb].handle = -1;
        scoped[sb].points = -1;
      }
      break;
    case Code::scoped_deref:
      // Checked: refused once the entry is out of the list.
      if (scoped[sc].exists)
        trace += connected(scoped[sc].handle) ? "*" + std::to_string(identity(scoped[sc].points)) + " " : "*! ";
      break;
    case Code::scoped_handle:
      if (scoped[sb].exists) handles[r] = scoped[sb].handle;
      break;
    case Code::group_make:
      destroy_group();
      group.exists = true;
      group.wait = odd(op.a);
      break;
    case Code::group_add:
      if (group.exists && (odd(op.c) ? may_track(hb) : may_hold(hb))) {
        handles[r] = make_handle(host[hb], odd(op.c));
        group.members.push_back(handles[r]);
      }
      break;
    case Code::group_reset:
      if (group.exists) for (int h : take_group()) reset(h);
      break;
    case Code::group_wait:
      if (group.exists) group_wait();
      break;
    case Code::group_destroy:
      destroy_group();
      break;
    case Code::block_end: {
      Block& b = blocks[block_slot(op.a)];
      if (b.exists && b.holds) {
        if (in_list(b.handle)) --states[b.handle].object_blocks;
        b.holds = false;
      }
      break;
    }
    case Code::group_remove: {
      if (!group.exists) break;
      const auto it = handles[r] < 0 ? group.members.end()
                                     : std::find(group.members.begin(), group.members.end(), handles[r]);
      if (it == group.members.end()) {
        trace += "g0 ";
        break;
      }
      const int h = *it;
      group.members.erase(it);
      reset(h);
      trace += "g1 ";
      break;
    }
    case Code::same_handle:
      trace += handles[r] == handles[rb] ? "= " : "! ";
      break;
    case Code::count_:
      break;
  }
}

ModelWorld::ModelWorld(const Program& program) : s_(std::make_unique<State>(program)) {
  for (int h = 0; h < kHandlers; ++h) s_->host[h] = s_->current[h] = s_->make_object(h, 0);
}

ModelWorld::~ModelWorld() = default;

template <typename Body>
std::string ModelWorld::explore(const std::string& real, const Fits& fits, const Body& body) {
  const State before = *s_;
  std::vector<int> forced;
  for (int run = 0; run < kMaxOrders; ++run) {
    if (run > 0) s_ = std::make_unique<State>(before);
    State& s = *s_;
    s.trace.clear();
    s.forced = forced;
    s.chosen.clear();  // the choices of this step only
    s.options.clear();
    s.target = &real;
    body(s);
    s.target = nullptr;
    if (!s.diverged && fits(s.trace, snapshot())) return s.trace;
    // The next order: the last choice that has an option left takes it.
    std::size_t i = s.chosen.size();
    while (i > 0 && s.chosen[i - 1] + 1 >= s.options[i - 1]) --i;
    if (i == 0) break;
    forced.assign(s.chosen.begin(), s.chosen.begin() + static_cast<std::ptrdiff_t>(i));
    ++forced.back();
  }
  s_ = std::make_unique<State>(before);
  s_->trace.clear();
  body(*s_);
  return s_->trace;
}

std::string ModelWorld::step(const Op& op, const std::string& real, const Fits& fits) {
  return explore(real, fits, [&](State& s) { s.run(op); });
}

std::string ModelWorld::finish(const std::string& real, const Fits& fits) {
  return explore(real, fits, [](State& s) {
    s.finishing = true;
    for (Block& b : s.blocks) s.drop_block(b);
    for (Scoped& sc : s.scoped) {
      if (sc.exists) s.end_scoped(sc);
      sc = Scoped{};
    }
    s.destroy_group();
    for (int& r : s.handles) r = -1;
    s.run(Op{Code::clear, 0, 0, 0});
    for (int h = 0; h < kHandlers; ++h) s.run(Op{Code::drop, static_cast<std::uint8_t>(h), 0, 0});
  });
}

Snapshot ModelWorld::snapshot() const {
  const State& s = *s_;
  Snapshot out;
  for (int i = 0; i < kHandles; ++i) {
    out.connected[i] = s.connected(s.handles[i]);
    out.blocked[i] = s.blocked(s.handles[i]);
    out.handler[i] = s.identity(s.handler_of(s.handles[i]));
    if (s.stale(s.handles[i])) out.connected[i] = out.blocked[i] = out.handler[i] = kAnyAnswer;
    if (s.tolerate_blocked_when_gone && s.handles[i] >= 0 && !s.in_list(s.handles[i])) out.blocked[i] = kAnyAnswer;
  }
  for (int i = 0; i < kScoped; ++i) {
    if (!s.scoped[i].exists) {
      out.scoped_bool[i] = out.scoped_get[i] = out.scoped_handler[i] = -1;
      continue;
    }
    const int h = s.scoped[i].handle;
    out.scoped_bool[i] = s.connected(h);
    out.scoped_get[i] = s.connected(h) ? s.identity(s.scoped[i].points) : -1;
    out.scoped_handler[i] = s.identity(s.handler_of(h));
    if (s.stale(h)) out.scoped_bool[i] = out.scoped_get[i] = out.scoped_handler[i] = kAnyAnswer;
  }
  for (int i = 0; i < kBlocks; ++i) {
    const Block& b = s.blocks[i];
    out.blocking[i] = b.exists ? b.holds : -1;
    if (s.tolerate_blocked_when_gone && b.exists && !b.holds && b.handle >= 0 && !s.in_list(b.handle))
      out.blocking[i] = kAnyAnswer;
  }
  if (s.group.exists) {
    out.group_size = 0;
    for (int h : s.group.members) out.group_size += s.connected(h);
    for (int h : s.group.members)
      if (s.stale(h)) out.group_size = kAnyAnswer;
  }
  for (int h = 0; h < kHandlers; ++h) {
    const Object& o = s.objects[s.current[h]];
    out.alive[h] = o.alive;
    out.may_linger[h] = o.ever_strong;
  }
  return out;
}

}  // namespace qvfs_fuzz
