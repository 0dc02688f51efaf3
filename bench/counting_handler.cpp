/*
 * Makes independent handlers whose call does almost nothing, so a timed loop shows mainly its own
 * cost.
 */
#include "counting_handler.h"

#include <boost/make_shared.hpp>

namespace qvfs_bench {
namespace {

// Per thread, so concurrent readers bump it without a race.
thread_local std::uint64_t t_calls = 0;

class CountingHandler final : public qv::shared::fs::FSProgressCallback {
 public:
  bool notify_pos(void*, std::int64_t, std::int64_t) override {
    ++t_calls;
    return true;
  }
};

}  // namespace

std::vector<HandlerPtr> make_counting_handlers(std::int64_t n) {
  std::vector<HandlerPtr> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(boost::make_shared<CountingHandler>());
  return v;
}

}  // namespace qvfs_bench
