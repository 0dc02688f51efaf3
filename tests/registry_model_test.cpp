// Random sequences of registry operations and notifications, checked
// against a plain vector that models the list.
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

}  // namespace
}  // namespace qvfs_test
