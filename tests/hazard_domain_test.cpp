// The reclamation machinery on its own, in both fence modes: a retired node
// is destroyed by whoever sees it unused last, never while a guard holds it.
#include "counted_node.h"
#include "hazard_domain.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::shared::fs::detail {
namespace {

using namespace std::chrono_literals;

std::atomic<long> g_bad_reads{0};

class HazardDomainTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !asymmetric_fence_available()) GTEST_SKIP() << "membarrier is not available";
    g_destroyed = 0;
  }
  // Publishes `next` and retires what it replaced, as a writer does.
  void replace(Node* next) { domain.retire(domain.exchange(next)); }
  // The same, for a replaced node whose destruction may wait.
  void replace_later(Node* next) { domain.retire_later(domain.exchange(next)); }

  HazardDomain domain{GetParam()};
};

TEST_P(HazardDomainTest, UnheldNodeIsDestroyedAtOnce) {
  replace(new Node(1));
  replace(new Node(2));
  EXPECT_EQ(g_destroyed.load(), 1);
  replace(nullptr);
  EXPECT_EQ(g_destroyed.load(), 2);
}

TEST_P(HazardDomainTest, HeldNodeIsDestroyedByTheLastReaderOnItsWayOut) {
  replace(new Node(1));
  {
    HazardDomain::Guard outer(domain);
    {
      HazardDomain::Guard inner(domain);  // the same node, twice on one thread
      replace(new Node(2));
      EXPECT_EQ(g_destroyed.load(), 0);
    }
    EXPECT_EQ(g_destroyed.load(), 0) << "destroyed while the outer guard still held it";
    EXPECT_EQ(static_cast<const Node*>(outer.get())->value.load(), 1);
  }
  EXPECT_EQ(g_destroyed.load(), 1);
  replace(nullptr);
  EXPECT_EQ(g_destroyed.load(), 2);
}

TEST_P(HazardDomainTest, ParkedNodeIsDestroyedByTheNextRetireOrPark) {
  replace(new Node(1));
  replace_later(new Node(2));
  EXPECT_EQ(g_destroyed.load(), 0) << "a parked node was scanned at once";
  replace_later(new Node(3));  // parks 2, retires 1
  EXPECT_EQ(g_destroyed.load(), 1);
  replace(new Node(4));  // retires 3 and takes 2
  EXPECT_EQ(g_destroyed.load(), 3);
  replace(nullptr);
  EXPECT_EQ(g_destroyed.load(), 4);
}

// A parked node is nobody's to scan until a retire takes it: a reader that
// leaves it before then leaves it to that retire; one that still holds it
// then releases it itself.
TEST_P(HazardDomainTest, ParkedNodeHeldByAReaderIsReleasedOnceTakenAndFree) {
  replace(new Node(1));
  {
    HazardDomain::Guard g(domain);
    replace_later(new Node(2));
  }
  EXPECT_EQ(g_destroyed.load(), 0);
  replace(new Node(3));
  EXPECT_EQ(g_destroyed.load(), 2);
  {
    HazardDomain::Guard g(domain);  // holds 3
    replace_later(new Node(4));
    replace(new Node(5));  // takes 3, held: on the retired list
    EXPECT_EQ(g_destroyed.load(), 3);
    EXPECT_EQ(static_cast<const Node*>(g.get())->value.load(), 3);
  }
  EXPECT_EQ(g_destroyed.load(), 4) << "the reader did not release the node it held";
  replace(nullptr);
  EXPECT_EQ(g_destroyed.load(), 5);
}

TEST_P(HazardDomainTest, ReaderOnAnotherThreadReleasesWhatItHeld) {
  replace(new Node(1));
  std::atomic<bool> holding{false}, retired{false};
  std::thread reader([&] {
    HazardDomain::Guard g(domain);
    holding = true;
    while (!retired) std::this_thread::yield();
    EXPECT_EQ(static_cast<const Node*>(g.get())->value.load(), 1);
  });
  while (!holding) std::this_thread::yield();
  const auto writer = std::this_thread::get_id();
  replace(new Node(2));  // returns at once although the reader holds the old node
  EXPECT_EQ(g_destroyed.load(), 0);
  retired = true;
  reader.join();
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_NE(Node::destroyed_on.load(), writer);
  replace(nullptr);
}

TEST_P(HazardDomainTest, NestingBeyondTheSlotsPinsEachLevelsNode) {
  constexpr int kLevels = 3 * static_cast<int>(ReaderRecord::kSlots);
  replace(new Node(0));
  std::vector<std::unique_ptr<HazardDomain::Guard>> guards;
  for (int level = 0; level < kLevels; ++level) {
    guards.push_back(std::make_unique<HazardDomain::Guard>(domain));
    EXPECT_EQ(static_cast<const Node*>(guards.back()->get())->value.load(), level);
    replace(new Node(level + 1));
  }
  EXPECT_EQ(g_destroyed.load(), 0);
  for (int level = kLevels - 1; level >= 0; --level) {
    EXPECT_EQ(static_cast<const Node*>(guards.back()->get())->value.load(), level);
    guards.pop_back();
    EXPECT_EQ(g_destroyed.load(), kLevels - level);
  }
  replace(nullptr);
  EXPECT_EQ(g_destroyed.load(), kLevels + 1);
}

TEST_P(HazardDomainTest, ReadersNeverSeeADestroyedNode) {
  replace(new Node(1));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        HazardDomain::Guard g(domain);
        const auto* node = static_cast<const Node*>(g.get());
        if (node != nullptr && node->value.load(std::memory_order_relaxed) <= 0) ++g_bad_reads;
        HazardDomain::Guard nested(domain);
        const auto* inner = static_cast<const Node*>(nested.get());
        if (inner != nullptr && inner->value.load(std::memory_order_relaxed) <= 0) ++g_bad_reads;
      }
    });
  int replaced = 0;
  for (const auto end = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < end;) {
    ++replaced;
    if (replaced % 3 == 0) replace_later(new Node(replaced + 1)); else replace(new Node(replaced + 1));
  }
  stop = true;
  for (auto& t : readers) t.join();
  replace(nullptr);
  EXPECT_EQ(g_bad_reads.load(), 0);
  EXPECT_EQ(g_destroyed.load(), replaced + 1) << "a retired node was never destroyed";
}

TEST_P(HazardDomainTest, EndingThreadsGiveTheirRecordsBack) {
  replace(new Node(1));
  { HazardDomain::Guard g(domain); }  // this thread holds its record from here on
  const unsigned before = claimed_reader_records();
  static HazardDomain* s_domain;
  s_domain = &domain;
  // Destroyed at thread exit, before the records' exit key gives the
  // thread's record back: its guard uses that record, which still comes back.
  struct GuardsOnExit {
    ~GuardsOnExit() { HazardDomain::Guard g(*s_domain); }
  };
  for (int i = 0; i < 20; ++i) {
    std::thread([] {
      static thread_local GuardsOnExit on_exit;
      (void)&on_exit;
      HazardDomain::Guard g(*s_domain);
    }).join();
  }
  EXPECT_EQ(claimed_reader_records(), before);
  replace(nullptr);
}

// A writer stopped between its publication and its retire when the process
// forks: in the child that writer does not exist, and the child's release
// takes over the node it had in hand.
TEST_P(HazardDomainTest, ForkedChildRetiresWhatAWriterHadInTransit) {
  replace(new Node(1));
  HazardNode* const in_transit = domain.exchange(new Node(2));
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    domain.release_in_child();
    _exit(g_destroyed.load() == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept the node in transit";
  EXPECT_EQ(g_destroyed.load(), 0);
  domain.retire(in_transit);
  EXPECT_EQ(g_destroyed.load(), 1);
  replace(nullptr);
}

// A parked node is in transit too: its writer's next change never comes in
// the child.
TEST_P(HazardDomainTest, ForkedChildRetiresAParkedNode) {
  replace(new Node(1));
  replace_later(new Node(2));
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    domain.release_in_child();
    const long after_release = g_destroyed.load();
    replace(nullptr);  // must not find the node parked again
    _exit(after_release == 1 && g_destroyed.load() == 2 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child kept the parked node, or destroyed it twice";
  EXPECT_EQ(g_destroyed.load(), 0);
  replace(nullptr);
  EXPECT_EQ(g_destroyed.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Fences, HazardDomainTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Membarrier" : "SeqCst"; });

}  // namespace
}  // namespace qv::shared::fs::detail
