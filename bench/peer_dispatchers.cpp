#include "peer_dispatchers.h"

#include <atomic>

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

class AtomicSharedPtr final : public FSProgressCallback {
 public:
  explicit AtomicSharedPtr(std::vector<HandlerPtr> h)
      : list_(std::make_shared<const std::vector<HandlerPtr>>(std::move(h))) {}
  bool notify_pos(void* c, std::int64_t a, std::int64_t b) override {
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
    for (; first != last; ++first)
      if (!*first) return false;
    return true;
  }
};

class Signals2 final : public FSProgressCallback {
 public:
  explicit Signals2(std::vector<HandlerPtr> handlers) {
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
std::unique_ptr<FSProgressCallback> make_atomic_shared_ptr(std::vector<HandlerPtr> handlers) {
  return std::make_unique<AtomicSharedPtr>(std::move(handlers));
}
std::unique_ptr<FSProgressCallback> make_signals2(std::vector<HandlerPtr> handlers) {
  return std::make_unique<Signals2>(std::move(handlers));
}

}  // namespace qvfs_bench
