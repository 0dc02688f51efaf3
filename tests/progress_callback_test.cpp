/*
 * Checks the callback base class on its own, with no dispatcher or registry involved. Compile-time
 * assertions pin its layout and enum representation, then a table of arguments drives the default
 * notifications, which must answer true. A small derived class with a position limit serves both
 * the override test and the copy test, since its answer shows which version ran and which state
 * was copied. The last test deletes a derived object through a base pointer.
 */
#include "qvfs_globals/progress_callback.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

namespace fs = qv::shared::fs;
using fs::FSProgressCallback;

namespace {

static_assert(std::is_same_v<std::underlying_type_t<FSProgressCallback::PROGRESS_TYPE>, std::int32_t>);
static_assert(std::has_virtual_destructor_v<FSProgressCallback>);
static_assert(sizeof(FSProgressCallback) == sizeof(void*), "a virtual table pointer and no data");

struct Args {
  const char* name;
  void* context;
  FSProgressCallback::PROGRESS_TYPE type;
  int v32;
  std::int64_t v64;
  const char* text;
};

// Only its address is used, as a context that is not null.
int g_anchor;
// No row may hold the minimum of v64, because the test negates that value and the negation would
// overflow; the maximum negates without trouble.
const Args kArgs[] = {
    {"nulls and zeros", nullptr, FSProgressCallback::PROGRESS_UNSPECIFIED, 0, 0, nullptr},
    {"ordinary", &g_anchor, FSProgressCallback::PROGRESS_COPY, 3, 1 << 20, "a.txt"},
    {"extremes", reinterpret_cast<void*>(~std::uintptr_t{0}),
     static_cast<FSProgressCallback::PROGRESS_TYPE>(-7), std::numeric_limits<int>::min(),
     std::numeric_limits<std::int64_t>::max(), ""},
};

TEST(ProgressCallbackDefaults, LetEveryOperationGoOnForAnyArguments) {
  FSProgressCallback callback;
  for (const Args& a : kArgs) {
    SCOPED_TRACE(a.name);
    EXPECT_TRUE(callback.notify_begin(a.context, a.type, a.text, a.text));
    // ~v is -v - 1 without its overflow at INT_MIN: the other extreme
    EXPECT_TRUE(callback.notify_begin_phase(a.context, a.v32, ~a.v32, a.text));
    EXPECT_TRUE(callback.notify_pos(a.context, a.v64, -a.v64));
    EXPECT_TRUE(callback.notify_alive(a.context));
    callback.notify_end(a.context);
  }
}

// Answers false once done reaches the limit and ignores the total: with limit 10, position 9 goes
// on and 10 stops.
class StopsAtPosition : public FSProgressCallback {
 public:
  explicit StopsAtPosition(std::int64_t limit) : limit(limit) {}
  bool notify_pos(void*, std::int64_t done, std::int64_t) override { return done < limit; }
  std::int64_t limit;
};

TEST(ProgressCallbackOverride, ReplacesOnlyTheOverriddenNotification) {
  StopsAtPosition handler(10);
  FSProgressCallback& base = handler;
  EXPECT_TRUE(base.notify_pos(nullptr, 9, 100));
  EXPECT_FALSE(base.notify_pos(nullptr, 10, 100));
  EXPECT_TRUE(base.notify_begin(nullptr, FSProgressCallback::PROGRESS_READ, "x", "y"));
  EXPECT_TRUE(base.notify_begin_phase(nullptr, 1, 2, "phase"));
  EXPECT_TRUE(base.notify_alive(nullptr));
  base.notify_end(nullptr);
  // an override may call the base version
  EXPECT_TRUE(handler.FSProgressCallback::notify_pos(nullptr, 10, 100));
}

TEST(ProgressCallbackCopy, CopiesTheDerivedStateAndNothingOfTheBase) {
  StopsAtPosition a(5);
  StopsAtPosition b(a);
  EXPECT_EQ(b.limit, 5);
  // Starts at 7 so that reading 5 afterwards proves the assignment copied the limit.
  StopsAtPosition c(7);
  StopsAtPosition& same = (c = a);
  EXPECT_EQ(&same, &c);
  EXPECT_EQ(c.limit, 5);
  // the copies are still the derived type, dispatching to the override
  FSProgressCallback& as_base = c;
  // 5 < 5 is false, whereas the base version would answer true, so a sliced copy would fail here.
  EXPECT_FALSE(as_base.notify_pos(nullptr, 5, 0));

  FSProgressCallback plain;
  FSProgressCallback plain_copy(plain);
  FSProgressCallback& assigned = (plain_copy = plain);
  EXPECT_EQ(&assigned, &plain_copy);
}

TEST(ProgressCallbackDestructor, RunsTheDerivedDestructorThroughTheBase) {
  struct Tracked : FSProgressCallback {
    explicit Tracked(bool& flag) : destroyed(flag) {}
    ~Tracked() override { destroyed = true; }
    // A reference to the test's own flag, which outlives the object and so can be read after the
    // deletion.
    bool& destroyed;
  };
  bool destroyed = false;
  std::unique_ptr<FSProgressCallback> owner(new Tracked(destroyed));
  owner.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
