/*
 * Runs a Program on the library's own registry and writes what happens into a text trace. step()
 * passes an Op to State::run, which calls the library; the dispatcher calls back into FuzzHandler,
 * and that hands the call to State, where the handler's drawn action may run further operations
 * through nested(). Handlers, handles and blocks share the one State, and its trace records events
 * in the order they occur. The registry is reached through static functions and outlives a
 * RealWorld, so finish() has to be the last operation, to empty it before State goes away.
 */
#include "registry_real.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "qvfs_globals/progress_callback.h"
#include "qvfs_globals/progress_registration.h"
#include "qvfs_globals/scoped_progress_handler.h"

namespace qvfs_fuzz {

namespace fs = qv::shared::fs;

// What a handler throws when its action says so.
struct Raised {};

// The overrides pass on the numbers 0 to 4 that State::notify uses to choose a dispatcher method,
// so the two lists must stay in step for the trace to show which notification arrived.
class FuzzHandler final : public fs::FSProgressCallback {
 public:
  FuzzHandler(RealWorld::State& world, int slot, int gen) : world_(world), slot_(slot), gen_(gen) {}
  ~FuzzHandler() override;
  bool notify_begin(void*, PROGRESS_TYPE, const char*, const char*) override { return called(0); }
  bool notify_begin_phase(void*, int, int, const char*) override { return called(1); }
  bool notify_pos(void*, std::int64_t, std::int64_t) override { return called(2); }
  bool notify_alive(void*) override { return called(3); }
  // The answer is dropped, but the call still uses up an action, and its throw or nested operation
  // still takes place.
  void notify_end(void*) override { (void)called(4); }

  // Read through a pointer or reference that a handle gave out: a
  // destroyed handler shows here under AddressSanitizer.
  int identity() const { return slot_ * 1000 + gen_; }

 private:
  bool called(int kind);

  RealWorld::State& world_;
  const int slot_;
  const int gen_;
};

struct RealWorld::State {
  explicit State(const Program& p) : program(p) {}

  // Held by reference: the Program must outlive the world.
  const Program& program;
  std::string trace;
  boost::shared_ptr<FuzzHandler> host[kHandlers];
  FuzzHandler* latest[kHandlers] = {};  // the slot's newest object, perhaps held by the list only
  int generation[kHandlers] = {};
  std::vector<bool> alive[kHandlers];  // by generation
  // Whether a strong or a tracked handle was made for the object, by
  // generation: an object gets handles of one kind only (see may_hold).
  std::vector<bool> held_strong[kHandlers], held_tracked[kHandlers];
  // Counted by slot, not by object, so a renewed handler goes on in the cycle of actions where the
  // old one stopped.
  unsigned calls[kHandlers] = {};
  fs::FSProgressRegistration handles[kHandles];
  std::optional<fs::FSScopedProgressHandler<FuzzHandler>> scoped[kScoped];
  std::optional<fs::FSProgressBlock> blocks[kBlocks];
  std::optional<fs::FSProgressRegistrationGroup> group;
  int depth = 0;   // notifications in progress
  int level = 0;   // operations nested in handlers
  // Counted over the whole program and not reset between steps.
  int nested_ops = 0;
  bool finishing = false;

  bool called(int slot, int kind);
  void ended(int slot, int gen);
  void nested(const Op& op);
  void run(const Op& op);
  void notify(int kind);
  void note_wait(int result);
  int identity(const FuzzHandler* h) const;

  // A strong handle's state may keep its handler after the entry is gone,
  // which would keep a tracked entry of it called: the model leaves that
  // moment open, so an object is tracked or strongly held, never both.
  bool may_hold(int slot) {
    const auto g = static_cast<std::size_t>(generation[slot]);
    // The flags are kept by generation, so a refusal lasts until the slot is renewed. If handler 1
    // was tracked as generation 0, make_strong on it does nothing until renew makes generation 1.
    if (!host[slot] || !may_be_held_by_handle(program.handlers[slot]) || held_tracked[slot][g]) return false;
    held_strong[slot][g] = true;
    return true;
  }
  bool may_track(int slot) {
    const auto g = static_cast<std::size_t>(generation[slot]);
    // There is no test for a destructor operation here, since a tracked handle is made from a weak
    // pointer.
    if (!host[slot] || held_strong[slot][g]) return false;
    held_tracked[slot][g] = true;
    return true;
  }
};

// Defined only here because State must be complete. A destructor must not throw, which holds for
// end_op because nested() catches what it raises.
FuzzHandler::~FuzzHandler() { world_.ended(slot_, gen_); }
bool FuzzHandler::called(int kind) { return world_.called(slot_, kind); }

// Gives -1 for no handler; real identities are never negative, as slot 2 with generation 5 gives
// 2005.
int RealWorld::State::identity(const FuzzHandler* h) const { return h != nullptr ? h->identity() : -1; }

bool RealWorld::State::called(int slot, int kind) {
  trace += "c" + std::to_string(slot) + "." + std::to_string(kind) + " ";
  // The counter moves on before the action runs, so a nested notification that reaches the same
  // handler takes the next action. The fourth call of a slot has count 3 and starts again at
  // action 0.
  const Action& a = program.handlers[slot].actions[calls[slot]++ % kActions];
  if (a.kind == Action::raise) throw Raised{};
  if (a.kind == Action::run_then_answer) nested(a.nested);
  return a.result;
}

void RealWorld::State::ended(int slot, int gen) {
  // Marked dead before end_op runs, so that a remove_address there finds the object gone. The
  // generation is passed in because an old object can die after its slot was renewed.
  alive[slot][static_cast<std::size_t>(gen)] = false;
  const Behaviour& b = program.handlers[slot];
  if (!b.has_end_op) return;
  trace += "d" + std::to_string(slot) + " ";
  nested(b.end_op);
}

void RealWorld::State::nested(const Op& op) {
  // Past a limit the operation is skipped without a mark in the trace, and the handler still gives
  // its answer.
  if (level >= kMaxLevel || nested_ops >= kMaxNested || finishing) return;
  ++nested_ops;
  ++level;
  trace += "[ ";
  try {
    // Whatever the operation throws ends here as "x", so the handler goes on to its answer and
    // level comes down again.
    run(op);
  } catch (...) {
    trace += "x ";
  }
  trace += "] ";
  --level;
}

// Only a handler's own throw is turned into "=x"; other exceptions pass on to nested() or step(),
// which write "x". For notify_end, which returns nothing, result stays true and the trace shows
// "=1".
void RealWorld::State::notify(int kind) {
  fs::FSProgressCallback& d = fs::FSProgressCallback::get_dispatcher();
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  };
  bool result = true;
  try {
    const Depth in(depth);
    switch (kind) {
      case 0: result = d.notify_begin(nullptr, fs::FSProgressCallback::PROGRESS_SCAN, "a", nullptr); break;
      case 1: result = d.notify_begin_phase(nullptr, 1, 2, nullptr); break;
      case 2: result = d.notify_pos(nullptr, 1, 2); break;
      case 3: result = d.notify_alive(nullptr); break;
      default: d.notify_end(nullptr); break;
    }
  } catch (const Raised&) {
    trace += "=x ";
    return;
  }
  trace += result ? "=1 " : "=0 ";
}

void RealWorld::State::note_wait(int result) { trace += "w" + std::to_string(result) + " "; }

void RealWorld::State::run(const Op& op) {
  // Each operand is reduced for every kind of object, and the case picks the one it needs: a = 7
  // is handler 3, handle 3 or scoped 1.
  const int h = handler_slot(op.a), hb = handler_slot(op.b);
  const int r = handle_slot(op.a), rb = handle_slot(op.b);
  const int sc = scoped_slot(op.a), sb = scoped_slot(op.b);
  switch (op.code) {
    case Code::add:
      if (host[h]) fs::FSProgressCallback::add_handler(host[h]);
      break;
    case Code::remove:
      if (host[h]) fs::FSProgressCallback::remove_handler(host[h]);
      break;
    case Code::clear:
      fs::FSProgressCallback::remove_all_handlers();
      break;
    case Code::notify:
      notify(op.a % 5);
      break;
    // The new generation's flags must exist before its object does. The old object is released
    // last, so if its destructor runs an operation on this slot, that operation meets the new
    // handler.
    case Code::renew: {
      const int gen = ++generation[h];
      alive[h].resize(static_cast<std::size_t>(gen) + 1, false);
      alive[h][static_cast<std::size_t>(gen)] = true;
      held_strong[h].resize(static_cast<std::size_t>(gen) + 1, false);
      held_tracked[h].resize(static_cast<std::size_t>(gen) + 1, false);
      boost::shared_ptr<FuzzHandler> old = std::move(host[h]);
      host[h] = boost::make_shared<FuzzHandler>(*this, h, gen);
      latest[h] = host[h].get();
      old.reset();
      break;
    }
    case Code::drop: {
      // Moved out first, so host is already empty when the destructor's operation runs, and an add
      // of this slot from there does nothing.
      boost::shared_ptr<FuzzHandler> old = std::move(host[h]);
      old.reset();
      break;
    }
    case Code::make_strong:
      if (may_hold(hb)) handles[r] = fs::FSProgressRegistration(host[hb]);
      break;
    case Code::make_tracked:
      if (may_track(hb)) handles[r] = fs::FSProgressRegistration(boost::weak_ptr<FuzzHandler>(host[hb]));
      break;
    case Code::copy:
      handles[r] = handles[rb];
      break;
    case Code::move:
      if (r != rb) handles[r] = std::move(handles[rb]);
      break;
    case Code::reset:
      handles[r].reset();
      break;
    case Code::release:
      handles[r].release();
      break;
    case Code::block:
      handles[r].block();
      break;
    case Code::unblock:
      handles[r].unblock();
      break;
    case Code::wait:
      note_wait(handles[r].reset_and_wait());
      break;
    case Code::wait_zero:
      note_wait(handles[r].reset_and_wait_for(std::chrono::nanoseconds(0)));
      break;
    case Code::empty:
      handles[r] = fs::FSProgressRegistration();
      break;
    case Code::block_make:
      blocks[block_slot(op.a)].reset();
      blocks[block_slot(op.a)].emplace(handles[rb]);
      break;
    case Code::block_drop:
      blocks[block_slot(op.a)].reset();
      break;
    case Code::scoped_make:
      // Asked before the old scoped handle is destroyed: when refused, the slot keeps what it had.
      if (may_hold(hb)) {
        scoped[sc].reset();
        scoped[sc].emplace(host[hb], odd(op.c) ? fs::FSProgressRegistration::END_REMOVE_AND_WAIT
                                               : fs::FSProgressRegistration::END_REMOVE);
      }
      break;
    case Code::scoped_reset:
      if (scoped[sc]) scoped[sc]->reset();
      break;
    case Code::scoped_release:
      if (scoped[sc]) handles[rb] = scoped[sc]->release();
      break;
    case Code::scoped_wait:
      if (scoped[sc]) note_wait(scoped[sc]->reset_and_wait());
      break;
    case Code::scoped_destroy:
      scoped[sc].reset();
      break;
    case Code::scoped_move:
      // The source optional stays engaged after the move, so later steps can act on a moved-from
      // scoped handle. An engaged target is move-assigned, an empty one move-constructed.
      if (sc != sb && scoped[sb]) {
        if (scoped[sc]) *scoped[sc] = std::move(*scoped[sb]);
        else scoped[sc].emplace(std::move(*scoped[sb]));
      }
      break;
    case Code::scoped_deref:
      if (scoped[sc]) {
        try {
          trace += "*" + std::to_string((**scoped[sc]).identity()) + " ";
        } catch (const std::logic_error&) {
          trace += "*! ";
        }
      }
      break;
    case Code::scoped_handle:
      if (scoped[sb]) handles[r] = scoped[sb]->registration();
      break;
    case Code::group_make:
      group.reset();
      group.emplace(odd(op.a) ? fs::FSProgressRegistration::END_REMOVE_AND_WAIT
                              : fs::FSProgressRegistration::END_REMOVE);
      break;
    case Code::group_add:
      if (group) {
        if (odd(op.c)) {
          if (may_track(hb)) handles[r] = group->add(boost::weak_ptr<fs::FSProgressCallback>(host[hb]));
        } else if (may_hold(hb)) {
          handles[r] = group->add(host[hb]);
        }
      }
      break;
    case Code::group_reset:
      if (group) group->reset();
      break;
    case Code::group_wait:
      if (group) note_wait(group->reset_and_wait());
      break;
    case Code::group_destroy:
      group.reset();
      break;
    case Code::block_end:
      // The block object stays in its slot, so the snapshot goes on asking it for blocking(),
      // where block_drop leaves -1.
      if (blocks[block_slot(op.a)]) blocks[block_slot(op.a)]->unblock();
      break;
    case Code::group_remove:
      if (group) trace += group->remove(handles[r]) ? "g1 " : "g0 ";
      break;
    case Code::same_handle: {
      const bool same = handles[r] == handles[rb];
      const bool hashes = std::hash<fs::FSProgressRegistration>()(handles[r]) ==
                          std::hash<fs::FSProgressRegistration>()(handles[rb]);
      // Exactly one of less, greater and equal must hold, so the three bools add up to 1; any
      // other sum prints "o". Equal handles with different hashes print "h", while unequal handles
      // may share a hash.
      const bool ordered = (handles[r] < handles[rb]) + (handles[rb] < handles[r]) + same == 1;
      trace += same ? "=" : "!";
      trace += same && !hashes ? "h" : "";
      trace += ordered ? " " : "o ";
      break;
    }
    // latest is a raw pointer, so alive must confirm its generation before it is used. The empty
    // deleter keeps the temporary pointer from destroying an object it does not own.
    case Code::remove_address:
      // The list may hold the last reference: the removal's release then
      // destroys the handler.
      if (alive[h][static_cast<std::size_t>(generation[h])])
        fs::FSProgressCallback::remove_handler(
            boost::shared_ptr<fs::FSProgressCallback>(latest[h], [](fs::FSProgressCallback*) {}));
      break;
    case Code::count_:
      break;
  }
}

// Every slot starts with a live handler of generation 0, so a program can add handlers without a
// renew first.
RealWorld::RealWorld(const Program& program) : s_(std::make_unique<State>(program)) {
  for (int h = 0; h < kHandlers; ++h) {
    s_->alive[h].assign(1, true);
    s_->held_strong[h].assign(1, false);
    s_->held_tracked[h].assign(1, false);
    s_->host[h] = boost::make_shared<FuzzHandler>(*s_, h, 0);
    s_->latest[h] = s_->host[h].get();
  }
}

RealWorld::~RealWorld() = default;

std::string RealWorld::step(const Op& op) {
  s_->trace.clear();
  // An exception is an outcome to compare like any other, written as "x" after whatever was traced
  // before it.
  try {
    s_->run(op);
  } catch (...) {
    s_->trace += "x ";
  }
  return s_->trace;
}

std::string RealWorld::finish() {
  State& s = *s_;
  s.trace.clear();
  // Set before anything is released, so that destructors still write their "d" but no longer run
  // operations that could refill what is being emptied.
  s.finishing = true;
  for (auto& b : s.blocks) b.reset();
  for (auto& sc : s.scoped) sc.reset();
  s.group.reset();
  for (auto& r : s.handles) r = fs::FSProgressRegistration();
  fs::FSProgressCallback::remove_all_handlers();
  // Handlers write to alive and trace as they die, so the host's references are dropped here,
  // while State is whole, and not left to its destructor.
  for (auto& h : s.host) h.reset();
  return s.trace;
}

// In the scoped, block and group fields -1 stands for an empty slot, which keeps it apart from a
// false or zero answer.
Snapshot RealWorld::snapshot() const {
  const State& s = *s_;
  Snapshot out;
  for (int i = 0; i < kHandles; ++i) {
    out.connected[i] = s.handles[i].connected();
    out.blocked[i] = s.handles[i].blocked();
    const auto h = s.handles[i].handler();
    // The downcast holds because handles here are made only from host, whose objects are all
    // FuzzHandler.
    out.handler[i] = s.identity(static_cast<const FuzzHandler*>(h.get()));
  }
  for (int i = 0; i < kScoped; ++i) {
    if (!s.scoped[i]) {
      out.scoped_bool[i] = out.scoped_get[i] = out.scoped_handler[i] = -1;
      continue;
    }
    out.scoped_bool[i] = static_cast<bool>(*s.scoped[i]);
    out.scoped_get[i] = s.identity(s.scoped[i]->get());
    out.scoped_handler[i] = s.identity(s.scoped[i]->handler().get());
  }
  for (int i = 0; i < kBlocks; ++i) out.blocking[i] = s.blocks[i] ? s.blocks[i]->blocking() : -1;
  out.group_size = s.group ? static_cast<int>(s.group->size()) : -1;
  // Reports the newest generation only; an older object that something still holds does not show.
  for (int h = 0; h < kHandlers; ++h) out.alive[h] = s.alive[h][static_cast<std::size_t>(s.generation[h])];
  return out;
}

}  // namespace qvfs_fuzz
