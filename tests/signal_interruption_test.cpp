// A signal handler that opens a guard (and retires a node, as a writer) on
// the thread it interrupts, at each place in the reclamation machinery where
// that thread's own state is half changed. Built with QVFS_TEST_POINTS, so
// that the machinery calls test_point() there; the armed point raises
// SIGUSR1 once. Each case runs in a forked child (fresh records, its own
// signal disposition), bounded by an alarm; both fence modes.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "counted_node.h"
#include "hazard_domain.h"

namespace qv::shared::fs::detail {

namespace {
std::atomic<int> g_armed{-1};
}  // namespace

void test_point(TestPoint point) noexcept {
  int expected = static_cast<int>(point);
  if (g_armed.compare_exchange_strong(expected, -1)) raise(SIGUSR1);
}

namespace {

HazardDomain* g_domain = nullptr;
std::atomic<int> g_next_value{1};
std::atomic<bool> g_in_signal{false};
std::atomic<int> g_destroyed_in_signal{0};
std::atomic<int> g_signals{0};
std::atomic<bool> g_nested_refused{false};
std::atomic<bool> g_nested_saw_destroyed{false};

void destroy_watched(HazardNode* n) noexcept {
  if (g_in_signal) ++g_destroyed_in_signal;
  Node::destroy_node(n);
}

Node* make_node() {
  auto* node = new Node(g_next_value++);
  const_cast<HazardNode::DestroyFn&>(node->destroy) = &destroy_watched;
  return node;
}

void replace(Node* next) { g_domain->retire(g_domain->exchange(next)); }

// The handler allocates and frees nothing itself: it publishes a node made
// in advance, and what it replaced is retired by the interrupted thread
// afterwards (or, with g_handler_retires, by the handler).
Node* g_handler_node = nullptr;
HazardNode* g_handler_replaced = nullptr;
bool g_handler_retires = false;

// What the signal handler does: walk the published node as a notification
// would, then replace it as a writer would.
void on_signal(int) {
  g_in_signal = true;
  ++g_signals;
  {
    HazardDomain::Guard g(*g_domain);
    const auto* node = static_cast<const Node*>(g.get());
    if (node == nullptr) g_nested_refused = true;
    else if (node->value.load() <= 0) g_nested_saw_destroyed = true;
  }
  g_handler_replaced = g_domain->exchange(g_handler_node);
  if (g_handler_retires) g_domain->retire(g_handler_replaced), g_handler_replaced = nullptr;
  g_in_signal = false;
}

// Exit statuses of a case's child.
enum Failure {
  kNoSignal = 10,          // the armed point was never reached
  kOuterNodeDestroyed,     // the interrupted guard's node was destroyed while it held it
  kNestedSawDestroyed,     // the handler's guard walked a destroyed node
  kRecordLost,             // a record stayed taken after its thread ended
  kNodeLeft,               // a retired node was never destroyed
  kDestroyedInHandler,     // a release ran inside the handler while the thread was releasing
  kNotRefused,             // the handler's claim inside a block's building was not refused
};

void arm(TestPoint point) { g_armed = static_cast<int>(point); }

// A guard whose constructor (or, with `pin`, whose 6th nested level) is
// interrupted; the node it walks must outlive it although the handler and
// this thread replace it meanwhile.
void interrupted_entry(TestPoint point, int levels) {
  std::vector<std::unique_ptr<HazardDomain::Guard>> outer;
  for (int i = 0; i + 1 < levels; ++i) outer.push_back(std::make_unique<HazardDomain::Guard>(*g_domain));
  if (levels > 1) replace(make_node());  // the outer levels' slots do not cover the new node
  g_handler_retires = true;  // this guard's node, retired while the guard is half made
  const int walked = static_cast<const Node*>(g_domain->current())->value;  // what the guard will walk
  arm(point);
  {
    HazardDomain::Guard g(*g_domain);
    if (g_signals == 0) _exit(kNoSignal);
    replace(make_node());
    if ((g_destroyed_ids.load() >> walked & 1) != 0) _exit(kOuterNodeDestroyed);
  }
}

void interrupted_exit() {
  {
    HazardDomain::Guard g(*g_domain);
    replace(make_node());  // what g holds is retired and held
    arm(TestPoint::kExitSlotCleared);
  }
  if (g_signals == 0) _exit(kNoSignal);
}

// The thread's record is claimed, released or given back at its exit with
// the signal in between: no record may stay taken.
void interrupted_on_new_thread(TestPoint point) {
  const unsigned before = claimed_reader_records();
  std::thread([point] {
    if (point != TestPoint::kThreadExit) arm(point);
    { HazardDomain::Guard g(*g_domain); }
    if (point == TestPoint::kThreadExit) arm(point);
  }).join();
  if (g_signals == 0) _exit(kNoSignal);
  if (claimed_reader_records() != before) _exit(kRecordLost);
}

void interrupted_release() {
  g_handler_retires = true;  // its release is handed to the interrupted one
  {
    HazardDomain::Guard g(*g_domain);
    replace(make_node());  // g is the last holder of what it walks
    arm(TestPoint::kDestroying);
  }  // its exit destroys it, and the signal comes inside that release
  if (g_signals == 0) _exit(kNoSignal);
  if (g_destroyed_in_signal != 0) _exit(kDestroyedInHandler);
}

// Every record taken, so that a new thread's first guard builds a block; the
// handler's claim inside that building finds none free and may not build.
void interrupted_building() {
  const unsigned free_records = reader_record_capacity() - claimed_reader_records();
  std::atomic<bool> release{false};
  std::atomic<unsigned> holding{0};
  std::vector<std::thread> holders;
  for (unsigned i = 0; i < free_records; ++i)
    holders.emplace_back([&] {
      HazardDomain::Guard g(*g_domain);
      ++holding;
      while (!release) std::this_thread::yield();
    });
  while (holding < free_records) std::this_thread::yield();
  std::thread([] {
    arm(TestPoint::kBuildingBlock);
    HazardDomain::Guard g(*g_domain);
    if (g.get() == nullptr) _exit(kOuterNodeDestroyed);
  }).join();
  release = true;
  for (auto& t : holders) t.join();
  if (g_signals == 0) _exit(kNoSignal);
  if (!g_nested_refused) _exit(kNotRefused);
}

struct Case {
  const char* name;
  void (*run)();
};

const Case kCases[] = {
    {"GuardEntry", [] { interrupted_entry(TestPoint::kEntryAnnounced, 1); }},
    {"NestedGuardEntry", [] { interrupted_entry(TestPoint::kEntryAnnounced, 3); }},
    {"Pin", [] { interrupted_entry(TestPoint::kPinAnnounced, ReaderRecord::kSlots + 1); }},
    {"GuardExit", &interrupted_exit},
    {"FirstClaim", [] { interrupted_on_new_thread(TestPoint::kClaimTaken); }},
    {"RecordRelease", [] { interrupted_on_new_thread(TestPoint::kReleaseBitCleared); }},
    {"ThreadExitDestructor", [] { interrupted_on_new_thread(TestPoint::kThreadExit); }},
    {"Destroying", &interrupted_release},
    {"BuildingABlock", &interrupted_building},
};

class SignalInterruption : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(SignalInterruption, HandlersGuardOnTheInterruptedThreadLikeAnotherThread) {
  const Case c = std::get<0>(GetParam());
  const bool mode = std::get<1>(GetParam());
  if (mode && !asymmetric_fence_available()) GTEST_SKIP() << "membarrier is not available";
  const int status = qvfs_test::run_in_child([&] {
    HazardDomain domain(mode);
    g_domain = &domain;
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    replace(make_node());
    { HazardDomain::Guard g(domain); }  // this thread's record, from here on
    g_handler_node = make_node();
    c.run();
    domain.retire(g_handler_replaced);
    if (g_nested_saw_destroyed) _exit(kNestedSawDestroyed);
    const int created = g_next_value - 1;
    replace(nullptr);
    if (g_destroyed != created) _exit(kNodeLeft);
    _exit(0);
  });
  EXPECT_TRUE(qvfs_test::exited_zero(status))
      << qvfs_test::describe(status)
      << " (10 no signal, 11 outer node destroyed, 12 handler walked a destroyed node, 13 record"
         " lost, 14 node left, 15 release in the handler, 16 not refused)";
}

INSTANTIATE_TEST_SUITE_P(
    Points, SignalInterruption,
    ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(true, false)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_Membarrier" : "_SeqCst");
    });

}  // namespace
}  // namespace qv::shared::fs::detail
