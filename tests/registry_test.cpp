#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <algorithm>
#include <cxxabi.h>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "trace_handler.h"

namespace qvfs_test {
namespace {

using namespace std::chrono_literals;

// ---- Dispatch and the list's order -------------------------------------

TEST_F(RegistryTest, EmptyListLetsEveryOperationGoOn) {
  FSProgressCallback& d = dispatcher();
  EXPECT_TRUE(d.notify_begin(nullptr, FSProgressCallback::PROGRESS_SCAN, nullptr, nullptr));
  EXPECT_TRUE(d.notify_begin_phase(nullptr, 1, 2, nullptr));
  EXPECT_TRUE(d.notify_pos(nullptr, 1, 2));
  EXPECT_TRUE(d.notify_alive(nullptr));
  d.notify_end(nullptr);
}

TEST_F(RegistryTest, FirstFalseStopsTheNotificationButEndReachesEveryone) {
  auto a = make_handler('A', trace), b = make_handler('B', trace);
  a->answer = false;
  FSProgressCallback::add_handler(a);
  FSProgressCallback::add_handler(b);
  FSProgressCallback& d = dispatcher();

  struct Row {
    const char* name;
    std::function<bool()> notify;
  };
  const Row rows[] = {
      {"begin", [&] { return d.notify_begin(nullptr, FSProgressCallback::PROGRESS_READ, "t1", "t2"); }},
      {"begin_phase", [&] { return d.notify_begin_phase(nullptr, 1, 2, "phase"); }},
      {"pos", [&] { return d.notify_pos(nullptr, 5, 10); }},
      {"alive", [&] { return d.notify_alive(nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    trace.clear();
    EXPECT_FALSE(row.notify());
    EXPECT_EQ(trace.size(), 1u) << trace;  // A only
  }
  trace.clear();
  d.notify_end(nullptr);
  EXPECT_EQ(trace, "A.B.");

  a->answer = true;
  b->answer = false;
  bool answer = true;
  EXPECT_EQ(pos_trace(trace, &answer), "AB");
  EXPECT_FALSE(answer);
}

TEST_F(RegistryTest, ArgumentsReachHandlersUnchanged) {
  struct Recorder : FSProgressCallback {
    bool notify_begin(void* c, PROGRESS_TYPE t, const char* t1, const char* t2) override {
      context = c, type = t, text1 = t1, text2 = t2;
      return true;
    }
    bool notify_begin_phase(void* c, int v1, int v2, const char* t) override {
      context = c, i1 = v1, i2 = v2, text1 = t;
      return true;
    }
    bool notify_pos(void* c, std::int64_t v1, std::int64_t v2) override {
      context = c, l1 = v1, l2 = v2;
      return true;
    }
    void* context = nullptr;
    PROGRESS_TYPE type{};
    const char *text1 = nullptr, *text2 = nullptr;
    int i1 = 0, i2 = 0;
    std::int64_t l1 = 0, l2 = 0;
  };
  auto r = boost::make_shared<Recorder>();
  FSProgressCallback::add_handler(r);
  int op = 0;
  const char* t1 = "root";
  dispatcher().notify_begin(&op, static_cast<FSProgressCallback::PROGRESS_TYPE>(77), t1, nullptr);
  EXPECT_EQ(r->context, &op);
  EXPECT_EQ(r->type, 77);
  EXPECT_EQ(r->text1, t1);  // the same pointer, not a copy
  EXPECT_EQ(r->text2, nullptr);
  dispatcher().notify_begin_phase(nullptr, -3, 1 << 30, t1);
  EXPECT_EQ(r->context, nullptr);
  EXPECT_EQ(r->i1, -3);
  EXPECT_EQ(r->i2, 1 << 30);
  dispatcher().notify_pos(&op, -1, std::int64_t{1} << 40);
  EXPECT_EQ(r->l1, -1);
  EXPECT_EQ(r->l2, std::int64_t{1} << 40);
}

TEST_F(RegistryTest, HandlerAddedTwiceIsCalledTwiceAndRemovedOneEntryAtATime) {
  auto a = make_handler('A', trace), b = make_handler('B', trace);
  FSProgressCallback::add_handler(a);
  FSProgressCallback::add_handler(b);
  FSProgressCallback::add_handler(a);
  EXPECT_EQ(pos_trace(trace), "ABA");
  FSProgressCallback::remove_handler(a);  // the earlier entry
  EXPECT_EQ(pos_trace(trace), "BA");
  FSProgressCallback::remove_handler(a);
  EXPECT_EQ(pos_trace(trace), "B");
}

TEST_F(RegistryTest, RemovingKeepsTheOrderOfTheRest) {
  struct Row {
    char remove;
    const char* left;
  };
  for (const Row row : {Row{'A', "BC"}, Row{'B', "AC"}, Row{'C', "AB"}}) {
    SCOPED_TRACE(row.remove);
    FSProgressCallback::remove_all_handlers();
    boost::shared_ptr<TraceHandler> h[] = {make_handler('A', trace), make_handler('B', trace),
                                           make_handler('C', trace)};
    for (auto& x : h) FSProgressCallback::add_handler(x);
    FSProgressCallback::remove_handler(h[row.remove - 'A']);
    EXPECT_EQ(pos_trace(trace), row.left);
  }
}

TEST_F(RegistryTest, RemoveFindsTheHandlerByAddressWhateverThePointer) {
  auto a = make_handler('A', trace), b = make_handler('B', trace);
  FSProgressCallback::add_handler(a);
  FSProgressCallback::add_handler(b);
  HandlerPtr copy = a;
  FSProgressCallback::remove_handler(copy);
  EXPECT_EQ(pos_trace(trace), "B");
  // another ownership group that points to the same object
  const HandlerPtr alias(boost::shared_ptr<int>(new int(0)), b.get());
  FSProgressCallback::remove_handler(alias);
  EXPECT_EQ(pos_trace(trace), "");
}

TEST_F(RegistryTest, RemovingWhatIsNotThereChangesNothing) {
  auto a = make_handler('A', trace);
  FSProgressCallback::add_handler(a);
  FSProgressCallback::remove_handler(make_handler('X', trace));
  FSProgressCallback::remove_handler(HandlerPtr());
  EXPECT_EQ(pos_trace(trace), "A");
  FSProgressCallback::remove_all_handlers();
  FSProgressCallback::remove_all_handlers();  // on an empty list
  EXPECT_EQ(pos_trace(trace), "");
  FSProgressCallback::add_handler(a);  // usable again
  EXPECT_EQ(pos_trace(trace), "A");
}

TEST_F(RegistryTest, EmptyPointerIsNeverStored) {
  auto a = make_handler('A', trace);
  FSProgressCallback::add_handler(HandlerPtr());
  FSProgressCallback::add_handler(a);
  FSProgressCallback::add_handler(HandlerPtr());
  EXPECT_EQ(pos_trace(trace), "A");
  trace.clear();
  dispatcher().notify_end(nullptr);
  EXPECT_EQ(trace, "A.");
  FSProgressCallback::remove_handler(HandlerPtr());
  EXPECT_EQ(pos_trace(trace), "A");
}

TEST_F(RegistryTest, DispatcherIsOneFSProgressDispatcher) {
  FSProgressCallback& first = dispatcher();
  EXPECT_EQ(&first, &dispatcher());
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(first).name(), nullptr, nullptr, &status), &std::free);
  ASSERT_EQ(status, 0);
  EXPECT_STREQ(name.get(), "qv::shared::fs::FSProgressDispatcher");
}

TEST_F(RegistryTest, DispatcherIsNeverAddedToItself) {
  const HandlerPtr itself(HandlerPtr(), &dispatcher());  // non-owning, as a host might make it
  FSProgressCallback::add_handler(itself);
  auto a = make_handler('A', trace);
  FSProgressCallback::add_handler(a);
  FSProgressCallback::add_handler(itself);
  EXPECT_EQ(pos_trace(trace), "A");  // would recurse until the stack overflowed
  trace.clear();
  dispatcher().notify_end(nullptr);
  EXPECT_EQ(trace, "A.");
}

TEST_F(RegistryTest, HandlerExceptionReachesTheReporterAndStopsTheWalk) {
  auto a = make_handler('A', trace), b = make_handler('B', trace), c = make_handler('C', trace);
  b->on_pos = [] { throw std::runtime_error("handler failed"); };
  for (auto& h : {a, b, c}) FSProgressCallback::add_handler(h);
  trace.clear();
  EXPECT_THROW(dispatcher().notify_pos(nullptr, 1, 2), std::runtime_error);
  EXPECT_EQ(trace, "AB");
  // the registry is usable at once
  FSProgressCallback::remove_handler(b);
  EXPECT_EQ(pos_trace(trace), "AC");
  FSProgressCallback::add_handler(b);
  b->on_pos = nullptr;
  EXPECT_EQ(pos_trace(trace), "ACB");
}

// ---- Changes from inside a handler --------------------------------------
// A notification calls the entries that were in the list when it began and
// that are still registered when their turn comes; an entry added meanwhile
// gets the next notification.

class Reentrancy : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    a = make_handler('A', trace);
    b = make_handler('B', trace);
    c = make_handler('C', trace);
    for (auto& h : {a, b, c}) FSProgressCallback::add_handler(h);
  }
  boost::shared_ptr<TraceHandler> a, b, c;
};

TEST_F(Reentrancy, HandlerRemovesItself) {
  b->on_pos = [this] { FSProgressCallback::remove_handler(b); };
  EXPECT_EQ(pos_trace(trace), "ABC");
  EXPECT_EQ(pos_trace(trace), "AC");
}

TEST_F(Reentrancy, HandlerRemovesAnEarlierOne) {
  b->on_pos = [this] { FSProgressCallback::remove_handler(a); };
  EXPECT_EQ(pos_trace(trace), "ABC");
  EXPECT_EQ(pos_trace(trace), "BC");
}

TEST_F(Reentrancy, HandlerRemovesALaterOneWhichThisNotificationThenSkips) {
  a->on_pos = [this] { FSProgressCallback::remove_handler(c); };
  EXPECT_EQ(pos_trace(trace), "AB");
  EXPECT_EQ(pos_trace(trace), "AB");
}

TEST_F(Reentrancy, HandlerAddsOneWhichGetsOnlyTheNextNotification) {
  auto d = make_handler('D', trace);
  a->on_pos = [&] {
    FSProgressCallback::add_handler(d);
    a->on_pos = nullptr;
  };
  EXPECT_EQ(pos_trace(trace), "ABC");
  EXPECT_EQ(pos_trace(trace), "ABCD");
}

TEST_F(Reentrancy, HandlerRemovesAll) {
  a->on_pos = [] { FSProgressCallback::remove_all_handlers(); };
  EXPECT_EQ(pos_trace(trace), "A");
  EXPECT_EQ(pos_trace(trace), "");
}

TEST_F(Reentrancy, RemovedAndAddedAgainIsANewEntryThatWaitsForTheNextNotification) {
  a->on_pos = [this] {
    a->on_pos = nullptr;
    FSProgressCallback::remove_handler(b);
    FSProgressCallback::add_handler(b);
  };
  EXPECT_EQ(pos_trace(trace), "AC");
  EXPECT_EQ(pos_trace(trace), "ACB");
}

TEST_F(Reentrancy, NestedNotificationSeesTheListAsItIsThen) {
  a->on_pos = [this] {
    a->on_pos = nullptr;
    dispatcher().notify_alive(nullptr);
    FSProgressCallback::remove_handler(b);
    dispatcher().notify_alive(nullptr);
  };
  // outer A, nested "abc", nested after the removal "ac", outer goes on with C
  EXPECT_EQ(pos_trace(trace), "AabcacC");
  EXPECT_EQ(pos_trace(trace), "AC");
}

TEST_F(Reentrancy, RemovalInsideANestedNotificationIsSkippedByTheOuterWalkToo) {
  a->on_pos = [] { dispatcher().notify_alive(nullptr); };
  b->on_alive = [this] { FSProgressCallback::remove_handler(c); };
  // outer A, nested "ab" (B takes C out), outer goes on with B only
  EXPECT_EQ(pos_trace(trace), "AabB");
  a->on_pos = nullptr;
  EXPECT_EQ(pos_trace(trace), "AB");
}

TEST_F(Reentrancy, RemovingOneOfTwoEntriesOfAHandlerKeepsTheOther) {
  FSProgressCallback::remove_handler(c);
  FSProgressCallback::add_handler(b);  // A B B
  a->on_pos = [this] {
    a->on_pos = nullptr;
    FSProgressCallback::remove_handler(b);  // the first B; the second stays, in this walk too
  };
  EXPECT_EQ(pos_trace(trace), "AB");
  EXPECT_EQ(pos_trace(trace), "AB");
}

TEST_F(Reentrancy, EndSkipsWhatWasRemovedBeforeItsTurn) {
  struct Row {
    const char* name;
    std::function<void(const HandlerPtr& a, const HandlerPtr& c)> on_a_end;
    const char* first;
    const char* next;
  };
  const Row rows[] = {
      {"a later one", [](auto&, auto& c) { FSProgressCallback::remove_handler(c); }, "A.B.", "A.B."},
      {"itself", [](auto& a, auto&) { FSProgressCallback::remove_handler(a); }, "A.B.C.", "B.C."},
      {"all", [](auto&, auto&) { FSProgressCallback::remove_all_handlers(); }, "A.", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FSProgressCallback::remove_all_handlers();
    for (auto& h : {a, b, c}) FSProgressCallback::add_handler(h);
    a->on_end = [&] {
      a->on_end = nullptr;
      row.on_a_end(a, c);
    };
    trace.clear();
    dispatcher().notify_end(nullptr);
    EXPECT_EQ(trace, row.first);
    trace.clear();
    dispatcher().notify_end(nullptr);
    EXPECT_EQ(trace, row.next);
  }
}

TEST_F(Reentrancy, NestingDeeperThanAThreadsSlotsWithTheListChangingAtEachLevel) {
  // Each level adds a handler, then notifies again from inside: every level
  // walks a different list, and each must stay intact until its level ends.
  constexpr int kLevels = 12;
  int level = 0;
  std::string added;
  std::vector<boost::shared_ptr<TraceHandler>> extra;
  c->on_alive = [&] {
    if (level == kLevels) return;
    ++level;
    extra.push_back(make_handler(static_cast<char>('D' + level), added));
    FSProgressCallback::add_handler(extra.back());
    FSProgressCallback::remove_handler(extra.back());  // and a second change, same level
    FSProgressCallback::add_handler(extra.back());
    dispatcher().notify_alive(nullptr);
  };
  trace.clear();
  EXPECT_TRUE(dispatcher().notify_alive(nullptr));
  EXPECT_EQ(level, kLevels);
  // Every walk reached a, b, c; walk k (k >= 1) went on to extras 1..k after
  // its nested walk returned, innermost first.
  std::string expected_trace, expected_added;
  for (int k = 0; k <= kLevels; ++k) expected_trace += "abc";
  for (int k = kLevels; k >= 1; --k)
    for (int j = 1; j <= k; ++j) expected_added += static_cast<char>('d' + j);
  EXPECT_EQ(trace, expected_trace);
  EXPECT_EQ(added, expected_added);
  added.clear();
  c->on_alive = nullptr;
  EXPECT_EQ(pos_trace(trace), "ABC");
  EXPECT_EQ(added, "EFGHIJKLMNOP");
}

// ---- When references are released --------------------------------------

TEST_F(RegistryTest, HandlerHeldOnlyByTheListLivesUntilItsEntryGoes) {
  bool destroyed = false;
  FSProgressCallback::add_handler(make_handler('A', trace, &destroyed));
  EXPECT_EQ(pos_trace(trace), "A");
  EXPECT_FALSE(destroyed);
  FSProgressCallback::remove_all_handlers();
  EXPECT_TRUE(destroyed);
}

TEST_F(RegistryTest, LastReferenceGivenToRemoveDiesAfterTheLockIsReleased) {
  bool destroyed = false;
  auto a = make_handler('A', trace, &destroyed);
  // The registry's mutex is not recursive: calling it from the destructor
  // would hang (and time out) if the lock were still held.
  a->on_destroy = [] { FSProgressCallback::remove_handler(HandlerPtr()); };
  FSProgressCallback::add_handler(a);
  FSProgressCallback::remove_handler(std::move(a));
  EXPECT_TRUE(destroyed);
}

TEST_F(RegistryTest, DestructorMayCallTheRegistry) {
  struct Row {
    const char* name;
    std::function<void()> release;
  };
  const Row rows[] = {
      {"remove_all_handlers", [] { FSProgressCallback::remove_all_handlers(); }},
      {"remove_handler", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FSProgressCallback::remove_all_handlers();
    bool destroyed = false;
    auto survivor = make_handler('S', trace);
    auto a = make_handler('A', trace, &destroyed);
    a->on_destroy = [&] { FSProgressCallback::add_handler(survivor); };
    FSProgressCallback::add_handler(a);
    FSProgressCallback* raw = a.get();
    a.reset();  // only the list holds it now
    if (row.release) {
      row.release();
    } else {
      FSProgressCallback::remove_handler(HandlerPtr(HandlerPtr(), raw));  // non-owning alias
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(pos_trace(trace), "S");
  }
}

TEST_F(RegistryTest, HandlerRemovedDuringANotificationIsReleasedOnTheReadersWayOut) {
  bool destroyed = false;
  bool alive_after_its_own_call = false;
  auto a = make_handler('A', trace, &destroyed);
  auto b = make_handler('B', trace);
  FSProgressCallback::add_handler(a);
  FSProgressCallback::add_handler(b);
  TraceHandler* raw = a.get();
  a.reset();  // only the list holds A
  raw->on_pos = [raw] { FSProgressCallback::remove_handler(HandlerPtr(HandlerPtr(), raw)); };
  b->on_pos = [&] { alive_after_its_own_call = !destroyed; };
  EXPECT_EQ(pos_trace(trace), "AB");
  EXPECT_TRUE(alive_after_its_own_call);  // still alive while the walk could reach it
  EXPECT_TRUE(destroyed);                 // and gone when the notification returned
  EXPECT_EQ(pos_trace(trace), "B");
}

// A's destructor runs inside remove_handler's release and sends a
// notification, in which B clears the list: C, which only the list held, is
// gone when that notification returns, not only once the outer release ends.
TEST_F(RegistryTest, NotificationFromADestructorInAReleaseReleasesWhatItLetGoBeforeItReturns) {
  bool a_destroyed = false, c_destroyed = false;
  bool c_gone_when_notification_returned = false;
  auto a = make_handler('A', trace, &a_destroyed);
  auto b = make_handler('B', trace);
  auto c = make_handler('C', trace, &c_destroyed);
  FSProgressCallback::add_handler(a);
  FSProgressCallback::add_handler(b);
  FSProgressCallback::add_handler(c);
  b->on_pos = [] { FSProgressCallback::remove_all_handlers(); };
  a->on_destroy = [&] {
    FSProgressCallback::get_dispatcher().notify_pos(nullptr, 0, 0);
    c_gone_when_notification_returned = c_destroyed;
  };
  FSProgressCallback* raw = a.get();
  a.reset();
  c.reset();  // only the list holds A and C
  FSProgressCallback::remove_handler(HandlerPtr(HandlerPtr(), raw));
  EXPECT_TRUE(a_destroyed);
  EXPECT_TRUE(c_gone_when_notification_returned);
  EXPECT_EQ(trace, "B");  // C, cleared before its turn, is skipped
}

// Readers blocked on other threads hold arrays of different ages while the
// list changes under them. A handler that only the list holds lives exactly
// as long as the list or a held array has one of its entries, and each held
// walk, once let go, calls the entries it began with that are still
// registered, in order. The readers are let go oldest first and newest
// first, which passes the removed entries' references on in both directions.
namespace held_arrays {
thread_local int t_reader = -1;                   // which gate the thread waits at
thread_local std::vector<int>* t_calls = nullptr;  // the handlers it called

struct Gate : FSProgressCallback {
  bool notify_pos(void*, std::int64_t, std::int64_t) override {
    if (t_reader >= 0) {
      entered[t_reader].set_value();
      go[t_reader].get_future().wait();
    }
    return true;
  }
  std::promise<void> entered[3], go[3];
};

struct Numbered : FSProgressCallback {
  Numbered(int n, std::atomic<bool>& d) : number(n), destroyed(d) {}
  ~Numbered() override { destroyed = true; }
  bool notify_pos(void*, std::int64_t, std::int64_t) override {
    if (t_calls != nullptr) t_calls->push_back(number);
    return true;
  }
  const int number;
  std::atomic<bool>& destroyed;
};
}  // namespace held_arrays

TEST_F(RegistryTest, HeldArraysKeepTheirEntriesAliveAndSkipWhatWasRemoved) {
  using namespace held_arrays;
  constexpr int kReaders = 3;
  for (const bool oldest_first : {true, false}) {
    SCOPED_TRACE(oldest_first ? "oldest let go first" : "newest let go first");
    FSProgressCallback::remove_all_handlers();
    auto gate = boost::make_shared<Gate>();
    FSProgressCallback::add_handler(gate);

    // The model: handlers, registrations (by id) and what each walk began with.
    std::deque<std::atomic<bool>> destroyed;
    std::vector<boost::weak_ptr<Numbered>> handlers;
    std::vector<int> handler_of;  // registration id -> handler
    std::vector<bool> removed;    // registration id -> taken out
    std::vector<int> list;        // registration ids, front to back
    std::vector<std::vector<int>> began(kReaders);
    std::vector<bool> holding(kReaders, false);

    auto register_handler = [&](int h) {
      FSProgressCallback::add_handler(handlers[h].lock());
      handler_of.push_back(h);
      removed.push_back(false);
      list.push_back(static_cast<int>(handler_of.size()) - 1);
    };
    auto add_new = [&] {
      const int h = static_cast<int>(handlers.size());
      destroyed.emplace_back(false);
      auto strong = boost::make_shared<Numbered>(h, destroyed.back());
      handlers.push_back(strong);
      FSProgressCallback::add_handler(strong);  // the list's reference is then the only one
      handler_of.push_back(h);
      removed.push_back(false);
      list.push_back(static_cast<int>(handler_of.size()) - 1);
    };
    auto remove_at = [&](std::size_t pos) {  // the handler of list[pos], first entry of it
      const int h = handler_of[list[pos]];
      FSProgressCallback::remove_handler(handlers[h].lock());
      auto it = std::find_if(list.begin(), list.end(), [&](int id) { return handler_of[id] == h; });
      removed[*it] = true;
      list.erase(it);
    };
    auto check_lifetimes = [&](const char* when) {
      std::vector<bool> reachable(handlers.size(), false);
      for (int id : list) reachable[handler_of[id]] = true;
      for (int r = 0; r < kReaders; ++r)
        if (holding[r])
          for (int id : began[r]) reachable[handler_of[id]] = true;
      for (std::size_t h = 0; h < handlers.size(); ++h)
        EXPECT_EQ(destroyed[h].load(), !reachable[h]) << "handler " << h << ", " << when;
    };

    for (int i = 0; i < 4; ++i) add_new();
    std::vector<std::thread> readers;
    std::vector<std::vector<int>> calls(kReaders);
    for (int r = 0; r < kReaders; ++r) {
      began[r] = list;
      holding[r] = true;
      readers.emplace_back([&, r] {
        t_reader = r;
        t_calls = &calls[r];
        dispatcher().notify_pos(nullptr, 0, 0);
      });
      gate->entered[r].get_future().wait();
      add_new();
      add_new();
      register_handler(handler_of[list.front()]);  // a second entry of the same handler
      remove_at(0);                                // takes out its first one
      add_new();
      remove_at(list.size() / 2);
      remove_at(list.size() - 1);
      check_lifetimes("while the readers wait");
    }
    for (int k = 0; k < kReaders; ++k) {
      const int r = oldest_first ? k : kReaders - 1 - k;
      gate->go[r].set_value();
      readers[r].join();
      holding[r] = false;
      std::vector<int> expected;
      for (int id : began[r])
        if (!removed[id]) expected.push_back(handler_of[id]);
      EXPECT_EQ(calls[r], expected) << "reader " << r;
      check_lifetimes("after a reader left");
    }
    FSProgressCallback::remove_all_handlers();
    for (std::size_t h = 0; h < handlers.size(); ++h) EXPECT_TRUE(destroyed[h].load()) << h;
  }
}

// A handler blocked on another thread must not hold up writers, and the
// list's reference to it goes when that notification ends.
TEST_F(RegistryTest, WriterDoesNotWaitForABlockedHandlerOnAnotherThread) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool destroyed = false;
  std::string other_trace;
  auto blocker = make_handler('A', other_trace, &destroyed);
  blocker->on_pos = [&] {
    entered.set_value();
    released.wait();
  };
  FSProgressCallback::add_handler(blocker);
  std::thread reporter([] { dispatcher().notify_pos(nullptr, 0, 0); });
  entered.get_future().wait();

  auto writes = std::async(std::launch::async, [&] {
    FSProgressCallback::remove_handler(blocker);
    FSProgressCallback::add_handler(make_handler('B', trace));
    FSProgressCallback::remove_all_handlers();
  });
  const bool writer_finished = writes.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(writer_finished) << "a writer waited for a notification in progress";
  blocker.reset();
  EXPECT_FALSE(destroyed);  // the reporter's walk still holds it
  release.set_value();
  reporter.join();
  EXPECT_TRUE(destroyed);  // released when the notification ended
  writes.wait();
}

// One handler's slow destructor, running on the thread whose notification
// released it, must not hold up the release of another handler by another
// thread: that thread releases what only it held before its notification
// returns. S's destructor waits (bounded) for B's release, which deadlocked
// while releases queued behind the running destructor.
TEST_F(RegistryTest, ReleaseDoesNotWaitBehindAnotherThreadsDestructor) {
  std::promise<void> s_inside, b_inside, s_destructor_started;
  std::promise<void> release_s_reader, release_b_reader;
  std::shared_future<void> s_go = release_s_reader.get_future().share();
  std::shared_future<void> b_go = release_b_reader.get_future().share();
  std::atomic<bool> b_destroyed{false}, s_saw_b_destroyed{false};
  std::atomic<std::thread::id> b_destroyed_on{};
  std::string s_trace, b_trace;
  {
    auto s = make_handler('S', s_trace);
    s->on_pos = [&] {
      s_inside.set_value();
      s_go.wait();
    };
    s->on_destroy = [&] {
      s_destructor_started.set_value();
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (!b_destroyed && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      s_saw_b_destroyed = b_destroyed.load();
    };
    FSProgressCallback::add_handler(s);
  }
  std::thread s_reader([] { dispatcher().notify_pos(nullptr, 0, 0); });
  s_inside.get_future().wait();
  FSProgressCallback::remove_all_handlers();  // S's list is now held by s_reader alone
  {
    auto b = make_handler('B', b_trace);
    b->on_pos = [&] {
      b_inside.set_value();
      b_go.wait();
    };
    b->on_destroy = [&] {
      b_destroyed_on = std::this_thread::get_id();
      b_destroyed = true;
    };
    FSProgressCallback::add_handler(b);
  }
  std::atomic<bool> b_gone_when_notification_returned{false};
  std::thread b_reader([&] {
    dispatcher().notify_pos(nullptr, 0, 0);
    b_gone_when_notification_returned = b_destroyed.load();
  });
  b_inside.get_future().wait();
  FSProgressCallback::remove_all_handlers();  // B's list is now held by b_reader alone

  release_s_reader.set_value();
  s_destructor_started.get_future().wait();  // S's destructor runs on s_reader and waits for B
  const std::thread::id b_thread = b_reader.get_id();
  release_b_reader.set_value();
  b_reader.join();
  s_reader.join();
  EXPECT_TRUE(b_gone_when_notification_returned);
  EXPECT_EQ(b_destroyed_on.load(), b_thread);
  EXPECT_TRUE(s_saw_b_destroyed) << "B's release waited for S's destructor";
}

// Once a removal has returned, a notification already under way on another
// thread does not call the removed entry when its turn comes.
TEST_F(RegistryTest, RemovalOnAnotherThreadTakesEffectInANotificationUnderWay) {
  struct Row {
    const char* name;
    std::function<void(const HandlerPtr& b)> remove;
  };
  const Row rows[] = {
      {"remove_handler", [](const HandlerPtr& b) { FSProgressCallback::remove_handler(b); }},
      {"remove_all_handlers", [](const HandlerPtr&) { FSProgressCallback::remove_all_handlers(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FSProgressCallback::remove_all_handlers();
    std::string reporter_trace;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    auto a = make_handler('A', reporter_trace), b = make_handler('B', reporter_trace);
    a->on_pos = [&] {
      entered.set_value();
      released.wait();
    };
    FSProgressCallback::add_handler(a);
    FSProgressCallback::add_handler(b);
    std::thread reporter([] { dispatcher().notify_pos(nullptr, 0, 0); });
    entered.get_future().wait();  // the reporter's walk is inside A
    row.remove(b);
    release.set_value();
    reporter.join();
    EXPECT_EQ(reporter_trace, "A");
  }
}

// ---- Unload -------------------------------------------------------------

TEST(RegistryUnload, HandlerHeldOnlyByTheListIsDestroyedAtExitWithoutNotification) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    struct Witness : FSProgressCallback {
      explicit Witness(int fd) : fd(fd) {}
      ~Witness() override { (void)!write(fd, "D", 1); }
      bool notify_alive(void*) override { return (void)!write(fd, "N", 1), true; }
      void notify_end(void*) override { (void)!write(fd, "E", 1); }
      int fd;
    };
    FSProgressCallback::add_handler(boost::make_shared<Witness>(fds[1]));
    dispatcher().notify_alive(nullptr);
    std::exit(0);  // a normal exit runs the library's finalisers
  }
  close(fds[1]);
  std::string seen;
  char buf[16];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seen, "ND");  // one notification while registered, then destroyed, nothing more
}

}  // namespace
}  // namespace qvfs_test
