// The scoped registration: in the list exactly while the object lives.
#include "qvfs_globals/scoped_progress_handler.h"

#include <stdexcept>
#include <utility>

#include "trace_handler.h"

namespace qvfs_test {
namespace {

using qv::shared::fs::FSProgressRegistration;
using qv::shared::fs::FSScopedProgressHandler;

using ScopedHandler = RegistryTest;

TEST_F(ScopedHandler, RegisteredForTheScope) {
  {
    FSScopedProgressHandler<TraceHandler> a(make_handler('A', trace));
    EXPECT_EQ(pos_trace(trace), "A");
    EXPECT_EQ(a->name, 'A');  // access to the handler, with its own type
    EXPECT_TRUE(a);
  }
  EXPECT_EQ(pos_trace(trace), "");
}

TEST_F(ScopedHandler, RemovedWhenAnExceptionLeavesTheScope) {
  bool destroyed = false;
  try {
    FSScopedProgressHandler<> a(make_handler('A', trace, &destroyed));
    EXPECT_EQ(pos_trace(trace), "A");
    throw std::runtime_error("operation failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(destroyed);  // neither the list nor the scope holds it any more
  EXPECT_EQ(pos_trace(trace), "");
}

TEST_F(ScopedHandler, MoveCarriesTheRegistration) {
  FSScopedProgressHandler<TraceHandler> outer;
  EXPECT_FALSE(outer);
  {
    FSScopedProgressHandler<TraceHandler> a(make_handler('A', trace));
    FSScopedProgressHandler<TraceHandler> moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(pos_trace(trace), "A");
    outer = std::move(moved);
  }  // the moved-from objects remove nothing
  EXPECT_EQ(pos_trace(trace), "A");
  FSScopedProgressHandler<TraceHandler> b(make_handler('B', trace));
  outer = std::move(b);  // A goes, B stays, now owned by `outer`
  EXPECT_EQ(pos_trace(trace), "B");
  outer.reset();
  EXPECT_EQ(pos_trace(trace), "");
}

TEST_F(ScopedHandler, ResetRemovesAtOnceAndOnlyOnce) {
  auto shared = make_handler('A', trace);
  FSScopedProgressHandler<TraceHandler> a(shared);
  a.reset();
  EXPECT_FALSE(a);
  EXPECT_EQ(pos_trace(trace), "");
  // A later registration of the same handler is not the scope's to remove.
  FSProgressCallback::add_handler(shared);
  a.reset();
  EXPECT_EQ(pos_trace(trace), "A");
}

TEST_F(ScopedHandler, RemovesItsOwnEntryWhateverOtherEntriesItsHandlerHas) {
  auto h = make_handler('A', trace);
  auto b = make_handler('B', trace);
  FSProgressCallback::add_handler(h);  // registered by hand first
  FSProgressCallback::add_handler(b);
  {
    FSScopedProgressHandler<TraceHandler> scoped(h);
    FSProgressCallback::add_handler(h);  // and by hand after
    EXPECT_EQ(pos_trace(trace), "ABAA");
  }
  EXPECT_EQ(pos_trace(trace), "ABA");  // the scope's entry, the third, went
  // remove_handler on the handler does not find a scoped object's entry.
  FSScopedProgressHandler<TraceHandler> scoped(h);
  FSProgressCallback::remove_handler(h);
  FSProgressCallback::remove_handler(h);
  FSProgressCallback::remove_handler(h);
  EXPECT_EQ(pos_trace(trace), "BA");
  EXPECT_TRUE(scoped);
}

// release() lets go of the scope only: the entry stays, and the handle it
// hands back can still remove it. The released object reaches nothing.
TEST_F(ScopedHandler, ReleaseHandsBackAHandleThatStillRemoves) {
  bool destroyed = false;
  FSProgressRegistration kept;
  {
    FSScopedProgressHandler<TraceHandler> a(make_handler('A', trace, &destroyed));
    kept = a.release();
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(a.operator->(), nullptr);
    EXPECT_THROW((void)*a, std::logic_error);
  }  // the released object's end removes nothing
  EXPECT_EQ(pos_trace(trace), "A");
  EXPECT_TRUE(kept.connected());
  EXPECT_EQ(kept.reset_and_wait(), FSProgressRegistration::WAIT_STOPPED);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(pos_trace(trace), "");
  FSScopedProgressHandler<> empty;
  EXPECT_EQ(empty.release(), FSProgressRegistration());
}

}  // namespace
}  // namespace qvfs_test
