// Registration handles: their own entry, block, tracking, release, groups,
// several threads on one handle, and the waiting removal.
#include "qvfs_globals/progress_registration.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/thread/exceptions.hpp>

#include "child_process.h"
#include "qvfs_globals/scoped_progress_handler.h"
#include "trace_handler.h"

namespace qvfs_test {
namespace {

using namespace std::chrono_literals;
using qv::shared::fs::FSProgressBlock;
using qv::shared::fs::FSProgressRegistration;
using qv::shared::fs::FSProgressRegistrationGroup;
using qv::shared::fs::FSScopedProgressHandler;
using Registration = FSProgressRegistration;
using WeakHandler = boost::weak_ptr<FSProgressCallback>;

using ProgressRegistration = RegistryTest;

// ---- Its own entry ------------------------------------------------------

TEST_F(ProgressRegistration, RemovesItsOwnEntryWithTheSameHandlerBeforeAndAfter) {
  auto a = make_handler('A', trace), b = make_handler('B', trace);
  FSProgressCallback::add_handler(a);
  Registration mine(a);
  FSProgressCallback::add_handler(b);
  FSProgressCallback::add_handler(a);
  EXPECT_EQ(pos_trace(trace), "AABA");
  EXPECT_TRUE(mine.connected());
  EXPECT_EQ(mine.handler(), a);
  mine.reset();
  EXPECT_EQ(pos_trace(trace), "ABA");  // the second entry went, both of a's own stay
  EXPECT_FALSE(mine.connected());
  EXPECT_EQ(mine.handler(), nullptr);
  mine.reset();  // once only
  EXPECT_EQ(pos_trace(trace), "ABA");
}

// remove_handler(a) takes out what add_handler(a) added, never a handle's
// entry for the same handler, even the first one in the list.
TEST_F(ProgressRegistration, RemoveHandlerOfTheHandlerPassesOverTheHandlesEntry) {
  auto a = make_handler('A', trace), b = make_handler('B', trace);
  Registration mine(a);
  FSProgressCallback::add_handler(b);
  FSProgressCallback::add_handler(a);
  FSProgressCallback::remove_handler(a);
  EXPECT_EQ(pos_trace(trace), "AB");
  EXPECT_TRUE(mine.connected());
  FSProgressCallback::remove_handler(a);  // nothing of add_handler's is left
  EXPECT_EQ(pos_trace(trace), "AB");
  mine.block();
  FSProgressCallback::remove_handler(a);
  mine.unblock();
  EXPECT_EQ(pos_trace(trace), "AB");
  mine.reset();
  EXPECT_EQ(pos_trace(trace), "B");
}

TEST_F(ProgressRegistration, CopiesNameOneRegistrationAndDestroyingAHandleRemovesNothing) {
  auto a = make_handler('A', trace);
  bool destroyed = false;
  {
    Registration first(HandlerPtr(make_handler('B', trace, &destroyed)));
    Registration copy = first;
    { const Registration temporary(a); }  // a handle that goes: its entry stays
    EXPECT_EQ(pos_trace(trace), "BA");
    copy.reset();
    EXPECT_FALSE(first.connected());
    EXPECT_TRUE(destroyed);  // nothing but the handle and the entry held it
  }
  EXPECT_EQ(pos_trace(trace), "A");
}

TEST_F(ProgressRegistration, EmptyHandlerAndTheDispatcherRegisterNothing) {
  const Registration rows[] = {Registration(), Registration(HandlerPtr()),
                               Registration(WeakHandler()),
                               Registration(HandlerPtr(HandlerPtr(), &dispatcher()))};
  for (const Registration& r : rows) {
    EXPECT_FALSE(r.connected());
    EXPECT_FALSE(r.blocked());
  }
  EXPECT_EQ(pos_trace(trace), "");  // the dispatcher forwarding to itself would not return
  Registration empty;
  EXPECT_EQ(empty.reset_and_wait(), Registration::WAIT_NOTHING_HELD);
}

// ---- Block -------------------------------------------------------------

TEST_F(ProgressRegistration, BlockedEntryKeepsItsPlaceAnswersTrueAndGetsNoEnd) {
  auto a = make_handler('A', trace), b = make_handler('B', trace), c = make_handler('C', trace);
  b->answer = false;
  FSProgressCallback::add_handler(a);
  Registration rb(b);
  FSProgressCallback::add_handler(c);
  bool answer = true;
  EXPECT_EQ(pos_trace(trace, &answer), "AB");
  EXPECT_FALSE(answer);
  rb.block();
  EXPECT_TRUE(rb.blocked());
  EXPECT_EQ(pos_trace(trace, &answer), "AC");
  EXPECT_TRUE(answer);  // a blocked entry lets the operation go on
  trace.clear();
  dispatcher().notify_end(nullptr);
  EXPECT_EQ(trace, "A.C.");
  rb.unblock();
  EXPECT_FALSE(rb.blocked());
  b->answer = true;
  EXPECT_EQ(pos_trace(trace), "ABC");  // in its place, not moved to the end
}

TEST_F(ProgressRegistration, NestedBlocksCountAndScopedBlocksEndOnEveryPath) {
  auto a = make_handler('A', trace), b = make_handler('B', trace);
  Registration ra(a), rb(b);
  {
    const FSProgressBlock outer(ra);
    ra.block();
    EXPECT_EQ(pos_trace(trace), "B");
    ra.unblock();
    EXPECT_EQ(pos_trace(trace), "B");  // the outer block still holds
    try {
      const FSProgressBlock inner(ra);
      throw std::runtime_error("leaves the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(pos_trace(trace), "B");
  }
  EXPECT_EQ(pos_trace(trace), "AB");
  ra.unblock();  // more unblocks than blocks change nothing
  ra.block();
  EXPECT_EQ(pos_trace(trace), "B");
}

// The entry writes the notification's context letter into the trace; a block
// object's block ends only by that object.
TEST_F(ProgressRegistration, ABlockObjectOwnsItsBlock) {
  struct Letters : FSProgressCallback {
    explicit Letters(std::string& trace) : trace(trace) {}
    bool notify_pos(void* context, std::int64_t, std::int64_t) override {
      trace += *static_cast<const char*>(context);
      return true;
    }
    std::string& trace;
  };
  Registration h{HandlerPtr(boost::make_shared<Letters>(trace))};
  const auto send = [](const char* letter) {
    dispatcher().notify_pos(const_cast<char*>(letter), 0, 0);
  };
  send("A");
  h.block();
  h.unblock();
  send("B");
  {
    auto x = std::make_unique<FSProgressBlock>(h);
    h.unblock();  // no block() of the handle's to end: X's stays
    const FSProgressBlock y(h);
    x.reset();
    send("C");  // Y still blocks
  }
  send("D");
  EXPECT_EQ(trace, "ABD");
}

TEST_F(ProgressRegistration, ABlockObjectEndsEarlyOnceAndNestsWithTheHandlesBlocks) {
  auto a = make_handler('A', trace);
  Registration ra(a);
  FSProgressBlock x(ra);
  EXPECT_TRUE(x.blocking());
  {
    FSProgressBlock y(ra);
    ra.block();
    y.unblock();
    EXPECT_FALSE(y.blocking());
    y.unblock();  // once only: X's block and the handle's stay
    EXPECT_EQ(pos_trace(trace), "");
    x.unblock();
    EXPECT_EQ(pos_trace(trace), "");  // the handle's block()
    ra.unblock();
    EXPECT_EQ(pos_trace(trace), "A");
  }  // Y ended before: its destructor ends nothing more
  EXPECT_FALSE(ra.blocked());
  EXPECT_EQ(pos_trace(trace), "A");
  Registration gone;
  const FSProgressBlock on_nothing(gone);
  EXPECT_FALSE(on_nothing.blocking());
}

// A block object made and ended on another thread than the reporter's, while
// the reporter is inside an earlier handler.
TEST_F(ProgressRegistration, ABlockObjectOnAnotherThreadBlocksTheLaterEntry) {
  auto a = make_handler('A', trace), b = make_handler('B', trace);
  std::promise<void> inside, go;
  std::shared_future<void> released = go.get_future().share();
  a->on_pos = [&] {
    inside.set_value();
    released.wait();
  };
  Registration ra(a), rb(b);
  std::thread reporter([] { dispatcher().notify_pos(nullptr, 1, 2); });
  inside.get_future().wait();
  std::thread blocker([&] {
    FSProgressBlock quiet(rb);
    go.set_value();
    reporter.join();  // the whole notification runs under this block
  });
  blocker.join();
  EXPECT_EQ(trace, "A");
  a->on_pos = nullptr;
  EXPECT_EQ(pos_trace(trace), "AB");
}

TEST_F(ProgressRegistration, BlockFromInsideANotificationSkipsTheLaterEntryAtOnce) {
  auto a = make_handler('A', trace), b = make_handler('B', trace), c = make_handler('C', trace);
  Registration ra(a), rb(b), rc(c);
  a->on_pos = [&] { rb.block(); };
  EXPECT_EQ(pos_trace(trace), "AC");
  a->on_pos = nullptr;
  b->on_pos = [&] { rb.unblock(); };  // never called while blocked
  EXPECT_EQ(pos_trace(trace), "AC");
  rb.unblock();
  c->on_pos = [&] { rc.block(); };  // a handler may block itself
  EXPECT_EQ(pos_trace(trace), "ABC");
  EXPECT_EQ(pos_trace(trace), "AB");
}

// The reporter waits in A while another thread changes the list, then blocks
// B: the walk, over the array as it was, skips B. A removal replaces the
// array, so the block must reach the older one the walk still reads.
TEST_F(ProgressRegistration, BlockOnAnotherThreadWhileAReporterIsInAnEarlierHandler) {
  struct Row {
    const char* name;
    void (*change)(const HandlerPtr& c);
    const char* walk;  // the walk let go after the block
    const char* next;  // the next notification
  };
  const Row rows[] = {
      {"list unchanged", [](const HandlerPtr&) {}, "AC", "AC"},
      {"an earlier entry removed meanwhile",
       [](const HandlerPtr& c) { FSProgressCallback::remove_handler(c); }, "A", "A"},
      {"an entry added meanwhile", [](const HandlerPtr& c) { FSProgressCallback::add_handler(c); },
       "AC", "ACC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FSProgressCallback::remove_all_handlers();
    trace.clear();
    auto a = make_handler('A', trace), b = make_handler('B', trace), c = make_handler('C', trace);
    std::promise<void> inside, go;
    std::shared_future<void> released = go.get_future().share();
    a->on_pos = [&] {
      inside.set_value();
      released.wait();
    };
    Registration ra(a);
    FSProgressCallback::add_handler(c);
    Registration rb(b);
    std::thread reporter([] { dispatcher().notify_pos(nullptr, 1, 2); });
    inside.get_future().wait();  // the reporter has passed nothing beyond A
    row.change(c);
    rb.block();
    go.set_value();
    reporter.join();
    EXPECT_EQ(trace, row.walk);
    a->on_pos = nullptr;
    EXPECT_EQ(pos_trace(trace), row.next);  // B still blocked
  }
}

// ---- Tracking ----------------------------------------------------------

TEST_F(ProgressRegistration, TrackedHandlerDestroyedBetweenTwoNotifications) {
  auto a = make_handler('A', trace);
  bool destroyed = false;
  auto b = make_handler('B', trace, &destroyed);
  Registration ra(a), rb{WeakHandler(b)};
  EXPECT_EQ(pos_trace(trace), "AB");
  EXPECT_EQ(rb.handler(), b);
  b.reset();
  EXPECT_TRUE(destroyed);  // the entry held it weakly
  bool answer = false;
  EXPECT_EQ(pos_trace(trace, &answer), "A");
  EXPECT_TRUE(answer);
  EXPECT_FALSE(rb.connected());  // took itself out
  EXPECT_EQ(rb.reset_and_wait(), Registration::WAIT_STOPPED);
  EXPECT_EQ(pos_trace(trace), "A");
}

TEST_F(ProgressRegistration, TrackedHandlerDestroyedWhileANotificationIsUnderWay) {
  bool b_destroyed = false, c_destroyed = false;
  auto a = make_handler('A', trace);
  auto b = make_handler('B', trace, &b_destroyed);
  auto c = make_handler('C', trace, &c_destroyed);
  Registration ra(a), rb{WeakHandler(b)}, rc{WeakHandler(c)};
  // A drops the last owner of C, which this notification has not reached;
  // B drops its own last owner while it runs: it lives to the end of its call.
  a->on_pos = [&] { c.reset(); };
  bool destroyed_inside_b = true;
  b->on_pos = [&] {
    b.reset();
    destroyed_inside_b = b_destroyed;
  };
  EXPECT_EQ(pos_trace(trace), "AB");
  EXPECT_TRUE(c_destroyed);
  EXPECT_FALSE(destroyed_inside_b);
  EXPECT_TRUE(b_destroyed);
  a->on_pos = nullptr;
  EXPECT_EQ(pos_trace(trace), "A");
  EXPECT_FALSE(rb.connected());
  EXPECT_FALSE(rc.connected());
}

// ---- Release and groups ------------------------------------------------

TEST_F(ProgressRegistration, ReleaseLetsGoAndTheEntryStays) {
  bool destroyed = false;
  Registration r(HandlerPtr(make_handler('A', trace, &destroyed)));
  FSProgressBlock quiet(r);
  r.release();
  EXPECT_FALSE(r.connected());
  EXPECT_EQ(r.handler(), nullptr);
  r.reset();
  EXPECT_EQ(r.reset_and_wait(), Registration::WAIT_NOTHING_HELD);
  EXPECT_EQ(pos_trace(trace), "");  // still blocked by `quiet`
  r.unblock();  // the handle's unblock never ends a block object's
  EXPECT_EQ(pos_trace(trace), "");
  quiet.unblock();
  EXPECT_EQ(pos_trace(trace), "A");  // a block made before release still ends
  EXPECT_FALSE(destroyed);
  FSProgressCallback::remove_all_handlers();
  EXPECT_TRUE(destroyed);
}

// Each way out of the list, and what a handle, a scoped object and a tracked
// handle answer at once, with no notification in between.
TEST_F(ProgressRegistration, EveryWayOutOfTheListIsSeenAtOnce) {
  struct Way {
    const char* name;
    std::function<void(Registration&, FSScopedProgressHandler<TraceHandler>&,
                       boost::shared_ptr<TraceHandler>&)>
        out;
  };
  const Way ways[] = {
      {"own removal",
       [](Registration& r, FSScopedProgressHandler<TraceHandler>& s,
          boost::shared_ptr<TraceHandler>& tracked) {
         r.reset();
         s.reset();
         tracked.reset();  // the tracked handler gone
       }},
      {"remove_all_handlers",
       [](Registration&, FSScopedProgressHandler<TraceHandler>&,
          boost::shared_ptr<TraceHandler>&) { FSProgressCallback::remove_all_handlers(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    FSProgressCallback::remove_all_handlers();
    Registration r(HandlerPtr(make_handler('A', trace)));
    FSScopedProgressHandler<TraceHandler> s(make_handler('S', trace));
    auto target = make_handler('T', trace);
    Registration tracked{WeakHandler(target)};
    ASSERT_TRUE(r.connected() && s && s.get() != nullptr && tracked.connected());
    way.out(r, s, target);
    EXPECT_FALSE(r.connected());
    EXPECT_EQ(r.handler(), nullptr);
    EXPECT_FALSE(s);
    EXPECT_EQ(s.get(), nullptr);
    EXPECT_EQ(s.operator->(), nullptr);
    EXPECT_EQ(s.handler(), nullptr);
    EXPECT_THROW((void)*s, std::logic_error);  // checked, never a destroyed handler
    EXPECT_FALSE(tracked.connected());
    EXPECT_EQ(tracked.handler(), nullptr);
    EXPECT_EQ(pos_trace(trace), "");
  }
}

TEST_F(ProgressRegistration, HandlesCompareAndHashByTheRegistrationTheyName) {
  Registration a(HandlerPtr(make_handler('A', trace))), b(HandlerPtr(make_handler('B', trace)));
  const Registration copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(Registration() == Registration());
  EXPECT_FALSE(a == Registration());
  EXPECT_NE(a < b, b < a);  // a total order
  EXPECT_FALSE(a < copy);
  EXPECT_FALSE(copy < a);
  std::unordered_set<Registration> set{a, copy, b};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(copy), 1u);
  std::set<Registration> ordered{b, a, copy};
  EXPECT_EQ(ordered.size(), 2u);
  a.reset();
  EXPECT_TRUE(copy == a);  // still the same registration, removed
}

TEST_F(ProgressRegistration, AGroupRemovesOneMemberByItsHandle) {
  FSProgressRegistrationGroup group;
  const Registration a = group.add(HandlerPtr(make_handler('A', trace)));
  group.add(HandlerPtr(make_handler('B', trace)));
  Registration stranger(HandlerPtr(make_handler('C', trace)));
  EXPECT_EQ(pos_trace(trace), "ABC");
  EXPECT_FALSE(group.remove(stranger));  // not a member: nothing changes
  EXPECT_FALSE(group.remove(Registration()));
  EXPECT_EQ(pos_trace(trace), "ABC");
  EXPECT_TRUE(group.remove(Registration(a)));
  EXPECT_EQ(group.size(), 1u);
  EXPECT_EQ(pos_trace(trace), "BC");
  EXPECT_FALSE(group.remove(a));  // once only
  group.reset();
  EXPECT_EQ(pos_trace(trace), "C");
}

TEST_F(ProgressRegistration, GroupRemovesExactlyItsOwnOnEveryPath) {
  auto a = make_handler('A', trace), b = make_handler('B', trace), d = make_handler('D', trace);
  FSProgressCallback::add_handler(d);
  try {
    FSProgressRegistrationGroup group;
    group.add(HandlerPtr(a));
    Registration rb = group.add(WeakHandler(b));
    FSProgressCallback::add_handler(a);
    group.add(HandlerPtr(a));
    EXPECT_EQ(group.size(), 3u);
    EXPECT_EQ(pos_trace(trace), "DABAA");
    rb.reset();  // one of them alone
    EXPECT_EQ(group.size(), 2u);
    EXPECT_EQ(pos_trace(trace), "DAAA");
    throw std::runtime_error("leaves the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pos_trace(trace), "DA");  // the direct entries only

  FSProgressRegistrationGroup group;
  group.add(HandlerPtr(b));
  group.add(WeakHandler(a));
  EXPECT_EQ(pos_trace(trace), "DABA");
  group.reset();
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(pos_trace(trace), "DA");
  group.add(HandlerPtr(b));
  EXPECT_EQ(group.reset_and_wait(), Registration::WAIT_STOPPED);
  EXPECT_EQ(pos_trace(trace), "DA");
}

TEST_F(ProgressRegistration, ScopedFormWaitsAtItsEndWhenAsked) {
  bool destroyed = false;
  {
    FSScopedProgressHandler<TraceHandler> scoped(make_handler('A', trace, &destroyed),
                                                 Registration::END_REMOVE_AND_WAIT);
    EXPECT_EQ(pos_trace(trace), "A");
    scoped.block();
    EXPECT_EQ(pos_trace(trace), "");
    scoped.unblock();
  }
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(pos_trace(trace), "");
}

// ---- Several threads on one handle -------------------------------------

// Two threads each run one operation on the same handle, many times over;
// the handler is also registered directly, and the entries left are counted.
TEST_F(ProgressRegistration, TwoThreadsOnOneHandleNeverLoseOrDoubleARemoval) {
  struct Row {
    const char* name;
    std::function<void(Registration&)> first, second;
    long least, most;  // entries of the handler left afterwards
  };
  const auto reset = [](Registration& r) { r.reset(); };
  const Row rows[] = {
      {"reset/reset", reset, reset, 1, 1},
      {"reset/block", reset, [](Registration& r) { r.block(); }, 1, 1},
      {"release/reset", [](Registration& r) { r.release(); }, reset, 1, 2},
      {"reset/wait", reset, [](Registration& r) { (void)r.reset_and_wait(); }, 1, 1},
  };
  constexpr int kTrials = 500;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int outside = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      FSProgressCallback::remove_all_handlers();
      auto counter = boost::make_shared<CountingHandler>();
      FSProgressCallback::add_handler(counter);
      Registration r(HandlerPtr{counter});
      std::promise<void> start;
      std::shared_future<void> go = start.get_future().share();
      std::thread one([&] {
        go.wait();
        row.first(r);
      });
      std::thread two([&] {
        go.wait();
        row.second(r);
      });
      start.set_value();
      one.join();
      two.join();
      dispatcher().notify_pos(nullptr, 0, 0);
      const long left = counter->calls.load();
      if (left < row.least || left > row.most) ++outside;
    }
    EXPECT_EQ(outside, 0) << "trials with the wrong number of entries left";
  }
}

// ---- The waiting removal -----------------------------------------------

// The reporter is held inside the handler; the entry's reference is the
// handler's last one, so the handler is destroyed on the reporter's thread as
// its notification ends. The wait returns only after that destructor.
TEST_F(ProgressRegistration, WaitReturnsOnlyAfterTheHandlerStoppedAndWasDestroyed) {
  struct Holding : FSProgressCallback {
    explicit Holding(std::atomic<bool>& destroyed) : destroyed(destroyed) {}
    ~Holding() override {
      std::this_thread::sleep_for(20ms);  // a slow destructor
      destroyed = true;
    }
    bool notify_pos(void*, std::int64_t, std::int64_t) override { return body(), true; }
    std::atomic<bool>& destroyed;
    std::function<void()> body;
  };
  std::atomic<bool> destroyed{false};
  std::promise<void> inside, go;
  std::shared_future<void> released = go.get_future().share();
  auto holding = boost::make_shared<Holding>(destroyed);
  holding->body = [&] {
    inside.set_value();
    released.wait();
    std::this_thread::sleep_for(20ms);  // still inside after the latch opened
  };
  Registration r{HandlerPtr(holding)};
  holding.reset();  // the entry owns it now
  std::thread reporter([] { dispatcher().notify_pos(nullptr, 1, 2); });
  inside.get_future().wait();

  std::atomic<bool> returned{false};
  bool destroyed_at_return = false;
  Registration::WAIT_RESULT result = Registration::WAIT_TIMED_OUT;
  std::thread waiter([&] {
    result = r.reset_and_wait();
    destroyed_at_return = destroyed.load();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());     // the reporter is still inside
  EXPECT_EQ(pos_trace(trace), "");   // while the entry is out already
  go.set_value();
  waiter.join();
  reporter.join();
  EXPECT_EQ(result, Registration::WAIT_STOPPED);
  EXPECT_TRUE(destroyed_at_return);
}

TEST_F(ProgressRegistration, TimedWaitTimesOutWhileACallIsHeld) {
  std::promise<void> inside, go;
  std::shared_future<void> released = go.get_future().share();
  auto a = make_handler('A', trace);
  a->on_pos = [&] {
    inside.set_value();
    released.wait();
  };
  Registration r{HandlerPtr(a)};
  a.reset();
  std::thread reporter([] { dispatcher().notify_pos(nullptr, 1, 2); });
  inside.get_future().wait();
  EXPECT_EQ(r.reset_and_wait_for(30ms), Registration::WAIT_TIMED_OUT);
  EXPECT_EQ(r.reset_and_wait_for_ns(0), Registration::WAIT_TIMED_OUT);
  EXPECT_FALSE(r.connected());  // removed all the same
  go.set_value();
  // A bound longer than the clock can count waits without end; it must not
  // wrap round to a deadline in the past.
  EXPECT_EQ(r.reset_and_wait_for(std::chrono::hours::max()), Registration::WAIT_STOPPED);
  EXPECT_EQ(r.reset_and_wait_for(10s), Registration::WAIT_STOPPED);  // and stays stopped
  reporter.join();
}

// Inside a notification every form of the wait refuses at once and leaves the
// registration as it was. In a child bounded by an alarm: a wait that did
// not refuse would hang for ever.
TEST_F(ProgressRegistration, WaitInsideANotificationRefusesWithoutHanging) {
  const int status = run_in_child(
      [] {
        std::string trace;
        auto a = make_handler('A', trace);
        Registration ra{HandlerPtr(a)};
        FSProgressRegistrationGroup group;
        group.add(HandlerPtr(make_handler('G', trace)));
        FSScopedProgressHandler<> scoped(make_handler('S', trace));
        std::vector<Registration::WAIT_RESULT> results;
        a->on_pos = [&] {
          results.push_back(ra.reset_and_wait());
          results.push_back(ra.reset_and_wait_for(1s));
          results.push_back(group.reset_and_wait());
          results.push_back(scoped.reset_and_wait());
          results.push_back(Registration::can_wait() ? Registration::WAIT_STOPPED
                                                     : Registration::WAIT_INSIDE_NOTIFICATION);
        };
        dispatcher().notify_pos(nullptr, 1, 2);
        if (results != std::vector<Registration::WAIT_RESULT>(
                           5, Registration::WAIT_INSIDE_NOTIFICATION))
          std::_Exit(2);
        a->on_pos = nullptr;
        if (pos_trace(trace) != "AGS") std::_Exit(3);  // nothing changed
        if (!Registration::can_wait() || ra.reset_and_wait() != Registration::WAIT_STOPPED)
          std::_Exit(4);
      },
      10);
  EXPECT_TRUE(exited_zero(status)) << describe(status);
}

// A handler A whose destructor ends a waiting registration of another
// handler B, and A's last reference is the list's (directly, or through A's
// own handle). A is released by some release that this very thread runs; the
// release holds B's forwarder too, behind A's, so a wait for it there would
// wait for this thread itself. Each shape runs in a child under an alarm: a
// hang is SIGALRM. B must be out of the list afterwards, and destroyed once
// the shape is over.
struct Owner : FSProgressCallback {
  enum Kind { kScoped, kGroup, kHandle, kTimedHandle };
  Owner(Kind kind, std::string& trace, bool* b_destroyed)
      : kind(kind), trace(trace), b_destroyed(b_destroyed) {}
  // B's entry after A's: a release walks A's reference first.
  void register_b() {
    auto b = make_handler('B', trace, b_destroyed);
    if (kind == kScoped) {
      scoped = std::make_unique<FSScopedProgressHandler<>>(b, Registration::END_REMOVE_AND_WAIT);
    } else if (kind == kGroup) {
      group = std::make_unique<FSProgressRegistrationGroup>(Registration::END_REMOVE_AND_WAIT);
      group->add(HandlerPtr(b));
    } else {
      plain = Registration(HandlerPtr(b));
    }
  }
  ~Owner() override {
    scoped.reset();
    group.reset();
    if (kind == kHandle) *result_out = plain.reset_and_wait();
    if (kind == kTimedHandle) *result_out = plain.reset_and_wait_for(std::chrono::hours(1));
  }
  bool notify_pos(void*, std::int64_t, std::int64_t) override {
    if (on_pos) on_pos();
    return true;
  }

  const Kind kind;
  std::string& trace;
  bool* const b_destroyed;
  std::unique_ptr<FSScopedProgressHandler<>> scoped;
  std::unique_ptr<FSProgressRegistrationGroup> group;
  Registration plain;
  Registration::WAIT_RESULT* result_out = nullptr;
  std::function<void()> on_pos;
};

// An owning pointer that does not own: finds the list's entry by address.
HandlerPtr unowned(FSProgressCallback* h) { return HandlerPtr(h, [](FSProgressCallback*) {}); }

TEST_F(ProgressRegistration, AWaitInsideAReleaseOfThisThreadNeverWaitsForThatRelease) {
  struct Shape {
    const char* name;
    // Registers `a` so that only the list (or a handle the shape keeps
    // and lets go of) holds it, then releases it.
    std::function<void(boost::shared_ptr<Owner> a)> run;
    bool at_exit;  // released by the unload at the child's exit
  };
  const Shape shapes[] = {
      {"removal",
       [](boost::shared_ptr<Owner> a) {
         Owner* const raw = a.get();
         FSProgressCallback::add_handler(std::move(a));
         raw->register_b();
         FSProgressCallback::remove_handler(unowned(raw));
       },
       false},
      {"clear",
       [](boost::shared_ptr<Owner> a) {
         FSProgressCallback::add_handler(a);
         a->register_b();
         a.reset();
         FSProgressCallback::remove_all_handlers();
       },
       false},
      {"self-removal inside its notification",
       [](boost::shared_ptr<Owner> a) {
         Owner* const raw = a.get();
         a->on_pos = [raw] { FSProgressCallback::remove_handler(unowned(raw)); };
         FSProgressCallback::add_handler(std::move(a));
         raw->register_b();
         dispatcher().notify_pos(nullptr, 1, 2);
       },
       false},
      {"clear inside a notification",
       [](boost::shared_ptr<Owner> a) {
         a->on_pos = [] { FSProgressCallback::remove_all_handlers(); };
         FSProgressCallback::add_handler(a);
         a->register_b();
         a.reset();
         dispatcher().notify_pos(nullptr, 1, 2);
       },
       false},
      {"two handles reset inside one notification",
       [](boost::shared_ptr<Owner> a) {
         auto ra = std::make_shared<Registration>(HandlerPtr(a));
         std::string other;
         auto rc = std::make_shared<Registration>(HandlerPtr(make_handler('C', other)));
         a->register_b();
         a->on_pos = [ra, rc] {
           ra->reset();
           rc->reset();
         };
         a.reset();  // only the handle's entry holds A now
         dispatcher().notify_pos(nullptr, 1, 2);
       },
       false},
      {"exit",
       [](boost::shared_ptr<Owner> a) {
         FSProgressCallback::add_handler(a);
         a->register_b();
       },
       true},
  };
  const Owner::Kind kinds[] = {Owner::kScoped, Owner::kGroup, Owner::kHandle, Owner::kTimedHandle};
  for (const Shape& shape : shapes) {
    for (const Owner::Kind kind : kinds) {
      SCOPED_TRACE(std::string(shape.name) + ", holder " + std::to_string(kind));
      const int status = run_in_child(
          [&shape, kind] {
            static std::string trace;
            static bool b_destroyed = false;
            static Registration::WAIT_RESULT result = Registration::WAIT_STOPPED;
            auto a = boost::make_shared<Owner>(kind, trace, &b_destroyed);
            a->result_out = &result;
            shape.run(std::move(a));
            if (shape.at_exit) return;  // the unload's release must end, and exit 0
            // Destroyed with it, or at the latest by the release that ran A's
            // destructor: nothing of this thread is pending any more.
            if (!b_destroyed) std::_Exit(2);
            if (pos_trace(trace) != "") std::_Exit(3);
            if ((kind == Owner::kHandle || kind == Owner::kTimedHandle) &&
                result != Registration::WAIT_REMOVED_NOT_WAITED)
              std::_Exit(4);
          },
          5);
      EXPECT_TRUE(exited_zero(status)) << describe(status);
    }
  }
}

// Two reporters, each inside a handler that waits for the other's
// registration: neither waits, so neither hangs.
TEST_F(ProgressRegistration, TwoHandlersWaitingForEachOthersRegistrationDoNotDeadlock) {
  const int status = run_in_child(
      [] {
        // Both reporters call both handlers: nothing in them but the wait.
        struct Waiting : FSProgressCallback {
          bool notify_alive(void*) override {
            on_alive();
            return true;
          }
          std::function<void()> on_alive;
        };
        auto a = boost::make_shared<Waiting>(), b = boost::make_shared<Waiting>();
        Registration ra{HandlerPtr(a)}, rb{HandlerPtr(b)};
        std::atomic<int> inside{0};
        std::atomic<int> refused{0};
        const auto meet = [&inside] {
          ++inside;
          while (inside.load() < 2) std::this_thread::yield();
        };
        thread_local int role = 0;
        a->on_alive = [&] {
          if (role != 1) return;
          meet();
          if (rb.reset_and_wait() == Registration::WAIT_INSIDE_NOTIFICATION) ++refused;
        };
        b->on_alive = [&] {
          if (role != 2) return;
          meet();
          if (ra.reset_and_wait() == Registration::WAIT_INSIDE_NOTIFICATION) ++refused;
        };
        std::thread one([] {
          role = 1;
          dispatcher().notify_alive(nullptr);
        });
        std::thread two([] {
          role = 2;
          dispatcher().notify_alive(nullptr);
        });
        one.join();
        two.join();
        if (refused.load() != 2) std::_Exit(2);
        // Outside any notification both waits go through.
        if (ra.reset_and_wait() != Registration::WAIT_STOPPED) std::_Exit(3);
        if (rb.reset_and_wait() != Registration::WAIT_STOPPED) std::_Exit(4);
      },
      10);
  EXPECT_TRUE(exited_zero(status)) << describe(status);
}

// A signal handler that changes the registry, interrupting a change of the
// registry on its own thread: refused with boost::lock_error, never a hang
// on the registry's own mutex. The interrupted changes look for a handler that
// is not in a long list, so they hold the lock for most of their time and
// allocate nothing (the refusal's exception allocates, in the signal
// handler). In a child under an alarm: a hang is SIGALRM.
#if defined(__has_feature)
#define QVFS_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define QVFS_TEST_HAS_FEATURE(x) 0
#endif

std::atomic<int> g_refused{0};
std::atomic<int> g_changed{0};
boost::shared_ptr<FSProgressCallback> g_absent;

void change_registry_in_signal(int) {
  try {
    FSProgressCallback::remove_handler(g_absent);
    ++g_changed;
  } catch (const boost::lock_error& e) {
    if (e.code().value() == EDEADLK) ++g_refused;
  }
}

TEST_F(ProgressRegistration, ARegistryChangeInASignalHandlerThatInterruptedOneIsRefused) {
#if defined(__SANITIZE_THREAD__) || QVFS_TEST_HAS_FEATURE(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer reports the refusal's exception, allocated in the signal "
                  "handler, as a signal-unsafe call (which it is, as the header says)";
#endif
  const int status = run_in_child(
      [] {
        g_absent = boost::make_shared<FSProgressCallback>();
        std::vector<HandlerPtr> many;
        for (int i = 0; i < 2000; ++i) many.push_back(boost::make_shared<FSProgressCallback>());
        for (const auto& h : many) FSProgressCallback::add_handler(h);
        struct sigaction action {};
        action.sa_handler = &change_registry_in_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        const pthread_t target = pthread_self();
        std::atomic<bool> done{false};
        std::thread signaller([&] {
          while (!done.load()) {
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(50us);
          }
        });
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (g_refused.load() < 20 && std::chrono::steady_clock::now() < until)
          FSProgressCallback::remove_handler(g_absent);
        done = true;
        signaller.join();
        if (g_refused.load() < 20) std::_Exit(2);
        // The interrupted changes were not disturbed, and the registry works.
        std::string t;
        FSProgressCallback::remove_all_handlers();
        FSProgressCallback::add_handler(make_handler('A', t));
        if (pos_trace(t) != "A") std::_Exit(3);
      },
      10);
  EXPECT_TRUE(exited_zero(status)) << describe(status);
}

// A host whose handler writes to one of its own globals, registered through
// a static handle that waits, while four reporters keep notifying: the
// handle, made after the global, ends before it, and its wait makes sure that
// no call still runs into the global when that goes.
TEST_F(ProgressRegistration, ExitWithReportersRunningNeverTouchesTheHostsDestroyedGlobal) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const int status = run_in_child(
        [] {
          static std::mutex text_mutex;
          static std::string text(64, 'x');
          struct Appender : FSProgressCallback {
            bool notify_pos(void*, std::int64_t, std::int64_t) override {
              const std::lock_guard<std::mutex> lock(text_mutex);
              text += "position ";
              if (text.size() > 4096) text.assign(64, 'x');
              return true;
            }
          };
          static FSScopedProgressHandler<> handle(boost::make_shared<Appender>(),
                                                  Registration::END_REMOVE_AND_WAIT);
          std::atomic<int> started{0};
          for (int i = 0; i < 4; ++i)
            std::thread([&started] {
              ++started;
              for (;;) dispatcher().notify_pos(nullptr, 1, 2);
            }).detach();
          while (started.load() < 4) std::this_thread::yield();
          std::this_thread::sleep_for(5ms);
        },
        20);
    EXPECT_TRUE(exited_zero(status)) << describe(status);
  }
}

}  // namespace
}  // namespace qvfs_test
