// The array an addition replaced waits, when small, for the next change's
// barrier; once a removal has marked one of its entries, the entry's
// release must not wait with it. Built from the library's sources with
// QVFS_TEST_POINTS: an armed point holds its thread there until the test
// lets it go, which orders an addition's retire and a removal's release
// both ways round.
#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "qvfs_globals/progress_callback.h"
#include "sync.h"

namespace qv::shared::fs::detail {

namespace {

// A thread that runs `body` and stops at `point` the first time it gets
// there, until resume().
class StoppedThread {
 public:
  StoppedThread(TestPoint point, std::function<void()> body)
      : point_(point), thread_([this, body = std::move(body)] {
          t_stop = this;
          body();
          t_stop = nullptr;
        }) {
    stopped_.wait();
  }
  ~StoppedThread() {
    resume();
    if (thread_.joinable()) thread_.join();
  }
  void resume() {
    if (!resumed_.exchange(true)) resume_.count_down();
  }
  // Returns once the thread has run to its end.
  void finish() {
    resume();
    thread_.join();
  }

  static void reached(TestPoint point) noexcept {
    StoppedThread* const self = t_stop;
    if (self == nullptr || self->point_ != point) return;
    t_stop = nullptr;  // once
    self->stopped_.count_down();
    self->resume_.wait();
  }

 private:
  static inline thread_local StoppedThread* t_stop = nullptr;
  const TestPoint point_;
  std::latch stopped_{1}, resume_{1};
  std::atomic<bool> resumed_{false};
  std::thread thread_;
};

}  // namespace

void test_point(TestPoint point) noexcept { StoppedThread::reached(point); }

namespace {

struct Watched : FSProgressCallback {
  explicit Watched(std::atomic<bool>& destroyed) : destroyed_(destroyed) {}
  ~Watched() override { destroyed_ = true; }
  std::atomic<bool>& destroyed_;
};

class AdditionRetireRace : public ::testing::Test {
 protected:
  void SetUp() override {
    FSProgressCallback::remove_all_handlers();
    auto a = boost::make_shared<Watched>(a_destroyed);
    a_ = a.get();
    FSProgressCallback::add_handler(std::move(a));  // the list holds A alone
  }
  void TearDown() override { FSProgressCallback::remove_all_handlers(); }

  // Adds B on a thread stopped after its addition, before the retire of
  // the array it replaced ([A]).
  StoppedThread* add_b_and_stop() {
    return new StoppedThread(TestPoint::kAdditionRetiring,
                             [] { FSProgressCallback::add_handler(boost::make_shared<FSProgressCallback>()); });
  }
  // Removes A (the list's reference is the only one).
  static void remove(FSProgressCallback* a) {
    FSProgressCallback::remove_handler(
        boost::shared_ptr<FSProgressCallback>(a, [](FSProgressCallback*) {}));
  }

  std::atomic<bool> a_destroyed{false};
  FSProgressCallback* a_ = nullptr;
};

// A's removal marks A in [A B] and in [A], which is in transit, and destroys
// [A B]: [A] is the last array that holds A, and the addition's retire must
// retire it rather than park it until some later change.
TEST_F(AdditionRetireRace, ArrayMarkedBeforeItsParkIsRetiredByTheAddition) {
  std::unique_ptr<StoppedThread> adder(add_b_and_stop());
  remove(a_);
  EXPECT_FALSE(a_destroyed) << "[A] still holds A, and nobody has scanned it";
  adder->finish();
  EXPECT_TRUE(a_destroyed) << "A waits for a later change";
}

// A's removal marks A in [A B] and in [A], takes the parked array (none
// yet), finds [A B] free and stops before destroying it; the addition's
// retire meanwhile finds [A] marked and destroys it; destroying [A B] then
// releases A.
TEST_F(AdditionRetireRace, ArrayMarkedWhileInTransitIsNotParked) {
  std::unique_ptr<StoppedThread> adder(add_b_and_stop());
  FSProgressCallback* const a = a_;
  std::unique_ptr<StoppedThread> remover(
      new StoppedThread(TestPoint::kDestroying, [a] { remove(a); }));
  adder->finish();  // retires [A], marked: a park would keep it
  EXPECT_FALSE(a_destroyed);
  remover->finish();
  EXPECT_TRUE(a_destroyed) << "A waits for a later change";
}

}  // namespace
}  // namespace qv::shared::fs::detail
