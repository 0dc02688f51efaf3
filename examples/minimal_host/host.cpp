// The smallest host: it registers a progress handler for the process, lets
// a piece of work report through the dispatcher, and changes a setting.
// Exits 0 when the handler saw the report and stopped the work.
#include <cstdint>
#include <cstdio>

#include <boost/make_shared.hpp>
#include <qvfs_globals/progress_callback.h>
#include <qvfs_globals/settings.h>

namespace fs = qv::shared::fs;

namespace {

// Prints every position and asks the work to stop at half way.
class PrintingHandler : public fs::FSProgressCallback {
 public:
  bool notify_pos(void*, std::int64_t done, std::int64_t total) override {
    std::printf("progress: %lld of %lld\n", static_cast<long long>(done),
                static_cast<long long>(total));
    return done * 2 < total;
  }
};

// The work, as a module of the file-system layer would report it: it knows
// only the dispatcher, not who listens.
std::int64_t copy_blocks(std::int64_t total) {
  fs::FSProgressCallback& progress = fs::FSProgressCallback::get_dispatcher();
  std::int64_t done = 0;
  while (done < total && progress.notify_pos(nullptr, done, total)) ++done;
  return done;
}

}  // namespace

int main() {
  fs::set_max_freespace_chunksize(std::int64_t{1} << 20);
  auto handler = boost::make_shared<PrintingHandler>();
  fs::FSProgressCallback::add_handler(handler);
  const std::int64_t done = copy_blocks(4);
  fs::FSProgressCallback::remove_handler(handler);
  std::printf("stopped after %lld blocks; chunk size %lld\n", static_cast<long long>(done),
              static_cast<long long>(fs::get_max_freespace_chunksize()));
  return done == 2 && fs::get_max_freespace_chunksize() == (std::int64_t{1} << 20) ? 0 : 1;
}
