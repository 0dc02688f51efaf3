// Random sequences of registry operations and notifications, checked
// against a plain vector that models the list; and random changes made from
// inside handlers, checked call by call against a model of the walks under
// way.
#include <algorithm>
#include <random>
#include <vector>

#include "trace_handler.h"

namespace qvfs_test {
namespace {

TEST_F(RegistryTest, RandomSequencesMatchAVectorModel) {
  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed() + 20261231u;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);

  constexpr int kHandlers = 5;
  std::vector<boost::shared_ptr<TraceHandler>> pool;
  for (int i = 0; i < kHandlers; ++i) pool.push_back(make_handler(static_cast<char>('A' + i), trace));
  std::vector<int> model;  // indices into pool, front to back

  for (int step = 0; step < 5000; ++step) {
    const int i = static_cast<int>(rng() % kHandlers);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        FSProgressCallback::add_handler(pool[i]);
        model.push_back(i);
        break;
      case 3:
      case 4: {
        FSProgressCallback::remove_handler(pool[i]);
        auto it = std::find(model.begin(), model.end(), i);
        if (it != model.end()) model.erase(it);
        break;
      }
      case 5:
        if (rng() % 8 == 0) {
          FSProgressCallback::remove_all_handlers();
          model.clear();
        }
        break;
      default: {
        for (auto& h : pool) h->answer = rng() % 4 != 0;
        std::string expected;
        bool expected_answer = true;
        for (int m : model) {
          expected += pool[m]->name;
          if (!pool[m]->answer) {
            expected_answer = false;
            break;
          }
        }
        bool answer = true;
        ASSERT_EQ(pos_trace(trace, &answer), expected) << "step " << step;
        ASSERT_EQ(answer, expected_answer) << "step " << step;
        trace.clear();
        dispatcher().notify_end(nullptr);
        std::string expected_end;
        for (int m : model) (expected_end += pool[m]->name) += '.';
        ASSERT_EQ(trace, expected_end) << "step " << step;
      }
    }
    // The list holds exactly one reference per entry.
    for (int h = 0; h < kHandlers; ++h)
      ASSERT_EQ(pool[h].use_count(), 1 + std::count(model.begin(), model.end(), h)) << "step " << step;
  }
}

// The list as registrations, and each walk under way on this thread as the
// registrations it began with and how far it got. A handler, when called,
// checks that the innermost walk's next still-registered entry is its own,
// then changes the list, nests a notification, or answers, at random.
class WalkModel {
 public:
  struct Entry {
    int handler;
    bool removed = false;
  };
  struct Walk {
    std::vector<int> entries;  // ids, as the list stood when the walk began
    std::size_t next = 0;
    bool stopped = false;
  };

  void add(int handler) {
    all_.push_back({handler});
    list_.push_back(static_cast<int>(all_.size()) - 1);
  }
  void remove_first(int handler) {
    auto it = std::find_if(list_.begin(), list_.end(), [&](int id) { return all_[id].handler == handler; });
    if (it == list_.end()) return;
    all_[*it].removed = true;
    list_.erase(it);
  }
  void clear() {
    for (int id : list_) all_[id].removed = true;
    list_.clear();
  }
  void begin_walk() { walks_.push_back({list_}); }
  // The handler that the innermost walk calls next, or -1 when it is done.
  int next_call() {
    Walk& w = walks_.back();
    while (!w.stopped && w.next < w.entries.size()) {
      const Entry& e = all_[w.entries[w.next++]];
      if (!e.removed) return e.handler;
    }
    return -1;
  }
  void stop_walk() { walks_.back().stopped = true; }
  void end_walk() { walks_.pop_back(); }
  std::size_t depth() const { return walks_.size(); }
  long entries_of(int handler) const {
    return std::count_if(list_.begin(), list_.end(), [&](int id) { return all_[id].handler == handler; });
  }
  // The registrations of `handler` that something may still call: those in
  // the list, and those of every walk under way, removed or not.
  long held_of(int handler) const {
    std::vector<int> ids;
    auto gather = [&](const std::vector<int>& from) {
      for (int id : from)
        if (all_[id].handler == handler) ids.push_back(id);
    };
    gather(list_);
    for (const Walk& w : walks_) gather(w.entries);
    std::sort(ids.begin(), ids.end());
    return std::unique(ids.begin(), ids.end()) - ids.begin();
  }

 private:
  std::vector<Entry> all_;
  std::vector<int> list_;
  std::vector<Walk> walks_;
};

TEST_F(RegistryTest, RandomChangesFromInsideHandlersMatchAModelOfTheWalksUnderWay) {
  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed() + 7u;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  constexpr int kHandlers = 4;
  constexpr std::size_t kMaxDepth = 4;
  WalkModel model;
  std::vector<boost::shared_ptr<TraceHandler>> pool;
  long calls = 0, mismatches = 0;
  // The list holds one reference per registration that a walk under way may
  // still reach, and no more: a walk's arrays keep what it began with, and
  // the rest is released as soon as the last array holding it goes.
  long wrong_counts = 0;
  auto check_counts = [&] {
    for (int h = 0; h < kHandlers; ++h)
      if (pool[h].use_count() != 1 + model.held_of(h)) ++wrong_counts;
  };

  // Sends one notify_pos through the dispatcher with a model walk beside it;
  // after it returns, the model walk must have nothing left to call.
  std::function<bool()> notify = [&] {
    model.begin_walk();
    const bool answer = dispatcher().notify_pos(nullptr, 0, 0);
    if (answer && model.next_call() != -1) ++mismatches;  // a registered entry was skipped
    model.end_walk();
    return answer;
  };
  for (int i = 0; i < kHandlers; ++i) {
    pool.push_back(make_handler(static_cast<char>('A' + i), trace));
    pool.back()->on_pos = [&, i] {
      ++calls;
      if (model.next_call() != i) ++mismatches;  // called out of turn, or after its removal
      const int other = static_cast<int>(rng() % kHandlers);
      switch (rng() % 8) {
        case 0:
          FSProgressCallback::add_handler(pool[other]);
          model.add(other);
          break;
        case 1:
        case 2:
          FSProgressCallback::remove_handler(pool[other]);
          model.remove_first(other);
          break;
        case 3:
          if (rng() % 4 == 0) {
            FSProgressCallback::remove_all_handlers();
            model.clear();
          }
          break;
        case 4:
          if (model.depth() < kMaxDepth) notify();
          break;
        default:
          break;
      }
      check_counts();
      pool[i]->answer = rng() % 6 != 0;
      if (!pool[i]->answer) model.stop_walk();
    };
  }

  for (int step = 0; step < 3000 && mismatches == 0 && wrong_counts == 0; ++step) {
    const int i = static_cast<int>(rng() % kHandlers);
    if (rng() % 3 == 0) {
      FSProgressCallback::add_handler(pool[i]);
      model.add(i);
    } else {
      trace.clear();
      notify();
    }
    for (int h = 0; h < kHandlers; ++h)
      ASSERT_EQ(pool[h].use_count(), 1 + model.entries_of(h)) << "step " << step;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(wrong_counts, 0);
  EXPECT_GT(calls, 1000);
  for (auto& h : pool) h->on_pos = nullptr;  // they capture the pool itself
}

}  // namespace
}  // namespace qvfs_test
