// The list as it grows: a walk calls the entries that were registered when
// it began, however many are added meanwhile and wherever the list's
// storage goes, and an entry added after a walk began is not held by it.
#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "trace_handler.h"

namespace qvfs_test {
namespace {

// Lengths 1 to 17 take a list grown one by one through every small size,
// and so across every boundary where its storage could be full.
TEST_F(RegistryTest, AdditionsFromInsideANotificationAreFirstCalledByTheNextOne) {
  const std::string names = "ABCDEFGHIJKLMNOPQ";
  for (std::size_t length = 1; length <= names.size(); ++length) {
    for (const bool adder_is_last : {false, true}) {
      SCOPED_TRACE("length " + std::to_string(length) + (adder_is_last ? ", adder last" : ", adder first"));
      FSProgressCallback::remove_all_handlers();
      std::vector<boost::shared_ptr<TraceHandler>> handlers;
      for (std::size_t i = 0; i < length; ++i) {
        handlers.push_back(make_handler(names[i], trace));
        FSProgressCallback::add_handler(handlers.back());
      }
      // Three at once: enough to fill what room is left and need more.
      std::vector<boost::shared_ptr<TraceHandler>> added;
      for (char c : {'x', 'y', 'z'}) added.push_back(make_handler(c, trace));
      auto& adder = adder_is_last ? handlers.back() : handlers.front();
      adder->on_pos = [&] {
        for (auto& h : added) FSProgressCallback::add_handler(h);
        adder->on_pos = nullptr;
      };
      const std::string before = names.substr(0, length);
      EXPECT_EQ(pos_trace(trace), before);
      EXPECT_EQ(pos_trace(trace), before + "xyz");
    }
  }
}

// A walk blocked on another thread keeps its entries while the list grows
// to many times its length; an entry added after it began and removed
// before it ends is released at once, since that walk could never call it.
// The walk begins at lengths 1 to 9, so that for some of them the list's
// storage has room left when the additions come.
TEST_F(RegistryTest, ABlockedWalkKeepsItsLengthAndHoldsNothingAddedAfterIt) {
  for (int length = 1; length <= 9; ++length) {
    SCOPED_TRACE("walk begun at length " + std::to_string(length));
    FSProgressCallback::remove_all_handlers();
    std::promise<void> entered, go;
    std::shared_future<void> released = go.get_future().share();
    std::string gate_trace;
    auto gate = make_handler('G', gate_trace);
    gate->on_pos = [&] {
      entered.set_value();
      released.wait();
    };
    FSProgressCallback::add_handler(gate);
    std::vector<boost::shared_ptr<CountingHandler>> before;
    for (int i = 1; i < length; ++i) {
      before.push_back(boost::make_shared<CountingHandler>());
      FSProgressCallback::add_handler(before.back());
    }
    std::thread reader([] { dispatcher().notify_pos(nullptr, 0, 0); });
    entered.get_future().wait();

    // Added after the walk began: the walk never calls them. Every other
    // one is handed to the list alone, then taken out while the walk waits.
    std::vector<std::atomic<bool>> destroyed(40);  // outlives the handlers that set it
    std::vector<boost::shared_ptr<CountingHandler>> later;
    for (auto& d : destroyed) {
      later.push_back(boost::make_shared<CountingHandler>(&d));
      FSProgressCallback::add_handler(later.back());
    }
    for (std::size_t i = 0; i < later.size(); i += 2) {
      FSProgressCallback* const raw = later[i].get();
      later[i].reset();
      FSProgressCallback::remove_handler(HandlerPtr(HandlerPtr(), raw));
      EXPECT_TRUE(destroyed[i].load()) << "entry " << i << " added after the walk began is still held";
    }
    go.set_value();
    reader.join();
    for (const auto& h : before) EXPECT_EQ(h->calls.load(), 1);
    for (std::size_t i = 1; i < later.size(); i += 2)
      EXPECT_EQ(later[i]->calls.load(), 0) << "entry " << i << " added after the walk began";
    FSProgressCallback::remove_all_handlers();
  }
}

// Each handler appends its number to the vector its notification passes as
// the context, which is the calling reader's own.
struct Numbered : FSProgressCallback {
  explicit Numbered(int n) : number(n) {}
  bool notify_pos(void* context, std::int64_t, std::int64_t) override {
    static_cast<std::vector<int>*>(context)->push_back(number);
    return true;
  }
  const int number;
};

// Readers notify without pause while a writer registers thousands of
// handlers one by one and then takes them out from the front. While it
// adds, every walk calls a prefix of the handlers in registration order,
// never shorter than the one before it on that thread; while it removes,
// every walk calls them in order. Meant for ThreadSanitizer too: a walk
// that read an entry before its publication is a race there.
TEST_F(RegistryTest, ReadersSeeAPrefixInOrderWhileTheListGrowsAndShrinks) {
  constexpr int kReaders = 4, kHandlers = 4096;
  std::vector<HandlerPtr> handlers;
  for (int i = 0; i < kHandlers; ++i) handlers.push_back(boost::make_shared<Numbered>(i));
  std::atomic<int> phase{0};  // 0: adding, 1: removing, 2: done
  std::atomic<long> walks{0}, not_a_prefix{0}, shorter{0}, out_of_order{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&] {
      std::vector<int> seen;
      std::size_t longest = 0;
      for (int p; (p = phase.load()) != 2;) {
        seen.clear();
        dispatcher().notify_pos(&seen, 0, 0);
        walks.fetch_add(1, std::memory_order_relaxed);
        for (std::size_t i = 1; i < seen.size(); ++i)
          if (seen[i] <= seen[i - 1]) ++out_of_order;
        if (p == 0 && phase.load() == 0) {  // the walk ran wholly while the writer added
          for (std::size_t i = 0; i < seen.size(); ++i)
            if (seen[i] != static_cast<int>(i)) {
              ++not_a_prefix;
              break;
            }
          if (seen.size() < longest) ++shorter;
          longest = std::max(longest, seen.size());
        }
      }
    });
  for (const auto& h : handlers) FSProgressCallback::add_handler(h);
  phase = 1;
  for (const auto& h : handlers) FSProgressCallback::remove_handler(h);
  phase = 2;
  for (auto& t : readers) t.join();

  EXPECT_GT(walks.load(), 0);
  EXPECT_EQ(not_a_prefix.load(), 0);
  EXPECT_EQ(shorter.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  for (const auto& h : handlers) EXPECT_EQ(h.use_count(), 1) << "the list kept a reference";
}

}  // namespace
}  // namespace qvfs_test
