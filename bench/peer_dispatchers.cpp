/*
 * Five dispatch loops behind one notify_pos interface, each given its handlers at construction and
 * not changed afterwards. They all call the handlers in list order, stop at the first false and
 * answer true for an empty list, so they do the same work and differ only in how the list is
 * stored and walked. The factories at the end take the vector by value and hand back just the base
 * pointer, which keeps the classes private to this translation unit.
 */
#include "peer_dispatchers.h"

#include <atomic>
#include <cstddef>

#include <boost/signals2.hpp>

namespace qvfs_bench {
namespace {

class Unguarded final : public FSProgressCallback {
 public:
  explicit Unguarded(std::vector<HandlerPtr> h) : handlers_(std::move(h)) {}
  bool notify_pos(void* c, std::int64_t a, std::int64_t b) override {
    for (const auto& h : handlers_)
      if (!h->notify_pos(c, a, b)) return false;
    return true;
  }

 private:
  std::vector<HandlerPtr> handlers_;
};

// The handlers' addresses, one word each; the shared pointers keep them alive.
class UnguardedWords : public FSProgressCallback {
 public:
  explicit UnguardedWords(std::vector<HandlerPtr> h) : owners_(std::move(h)) {
    // Filled in the order of owners_, so both loops built on it call the handlers in the caller's
    // order.
    for (const auto& o : owners_) words_.push_back(o.get());
  }

 protected:
  std::vector<HandlerPtr> owners_;
  std::vector<FSProgressCallback*> words_;
};

class UnguardedTwoATurn final : public UnguardedWords {
 public:
  using UnguardedWords::UnguardedWords;
  bool notify_pos(void* c, std::int64_t a, std::int64_t b) override {
    FSProgressCallback* const* entry = words_.data();
    FSProgressCallback* const* const end = entry + words_.size();
    // With 5 entries the turns take 0-1 and 2-3, then one entry remains and the loop ends. Testing
    // the distance, not entry != end, keeps an odd count from stepping past the end.
    for (; end - entry >= 2; entry += 2) {
      if (!entry[0]->notify_pos(c, a, b)) return false;
      if (!entry[1]->notify_pos(c, a, b)) return false;
    }
    // The end test must come first: with an even count entry[0] would lie outside the array.
    if (entry != end && !entry[0]->notify_pos(c, a, b)) return false;
    return true;
  }
};

class UnguardedUnrolled final : public UnguardedWords {
 public:
  using UnguardedWords::UnguardedWords;
  bool notify_pos(void* c, std::int64_t a, std::int64_t b) override {
    FSProgressCallback* const* const words = words_.data();
    const std::size_t n = words_.size();
#pragma GCC unroll 8
    for (std::size_t i = 0; i < n; ++i)
      if (!words[i]->notify_pos(c, a, b)) return false;
    return true;
  }
};

class AtomicSharedPtr final : public FSProgressCallback {
 public:
  explicit AtomicSharedPtr(std::vector<HandlerPtr> h)
      : list_(std::make_shared<const std::vector<HandlerPtr>>(std::move(h))) {}
  bool notify_pos(void* c, std::int64_t a, std::int64_t b) override {
    // The local pointer owns the vector until the loop is over, so a list stored meanwhile could
    // not free it.
    const auto snapshot = list_.load();
    for (const auto& h : *snapshot)
      if (!h->notify_pos(c, a, b)) return false;
    return true;
  }

 private:
  std::atomic<std::shared_ptr<const std::vector<HandlerPtr>>> list_;
};

struct StopAtFirstFalse {
  using result_type = bool;
  template <typename It>
  bool operator()(It first, It last) const {
    // Dereferencing the iterator is what calls the slot, so returning here leaves the later slots
    // uncalled.
    for (; first != last; ++first)
      if (!*first) return false;
    return true;
  }
};

class Signals2 final : public FSProgressCallback {
 public:
  explicit Signals2(std::vector<HandlerPtr> handlers) {
    // connect appends by default, which keeps the vector's order.
    for (auto& h : handlers)  // the slot's copy keeps the handler alive
      signal_.connect([h](void* c, std::int64_t a, std::int64_t b) { return h->notify_pos(c, a, b); });
  }
  bool notify_pos(void* c, std::int64_t a, std::int64_t b) override { return signal_(c, a, b); }

 private:
  boost::signals2::signal<bool(void*, std::int64_t, std::int64_t), StopAtFirstFalse> signal_;
};

}  // namespace

std::unique_ptr<FSProgressCallback> make_unguarded(std::vector<HandlerPtr> handlers) {
  return std::make_unique<Unguarded>(std::move(handlers));
}
std::unique_ptr<FSProgressCallback> make_unguarded_two_a_turn(std::vector<HandlerPtr> handlers) {
  return std::make_unique<UnguardedTwoATurn>(std::move(handlers));
}
std::unique_ptr<FSProgressCallback> make_unguarded_unrolled(std::vector<HandlerPtr> handlers) {
  return std::make_unique<UnguardedUnrolled>(std::move(handlers));
}
std::unique_ptr<FSProgressCallback> make_atomic_shared_ptr(std::vector<HandlerPtr> handlers) {
  return std::make_unique<AtomicSharedPtr>(std::move(handlers));
}
std::unique_ptr<FSProgressCallback> make_signals2(std::vector<HandlerPtr> handlers) {
  return std::make_unique<Signals2>(std::move(handlers));
}

}  // namespace qvfs_bench
