// The smallest host: it registers a progress handler for the process, lets
// a piece of work report through the dispatcher, and changes a setting.
// Exits 0 when the handler saw the report and stopped the work half way.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include <boost/make_shared.hpp>
#include <qvfs_globals/progress_callback.h>
#include <qvfs_globals/scoped_progress_handler.h>
#include <qvfs_globals/settings.h>

namespace fs = qv::shared::fs;

namespace {

// Prints what it is told and answers false once `stop` is set: here at half
// way; a host's Ctrl-C handler may set it too (a lock-free atomic store is
// async-signal-safe).
class PrintingHandler : public fs::FSProgressCallback {
 public:
  std::atomic<bool> stop{false};

  bool notify_pos(void*, std::int64_t done, std::int64_t total) override {
    std::printf("progress: %lld of %lld\n", static_cast<long long>(done),
                static_cast<long long>(total));
    if (done * 2 >= total) stop = true;
    return !stop;
  }
  bool notify_begin(void*, PROGRESS_TYPE, const char* what, const char* action) override {
    std::printf("%s %s\n", action != nullptr ? action : "operation", what != nullptr ? what : "");
    return !stop;
  }
  bool notify_begin_phase(void*, int phase, int phases, const char* name) override {
    std::printf("phase %d of %d: %s\n", phase, phases, name != nullptr ? name : "");
    return !stop;
  }
  void notify_end(void*) override { std::printf("end\n"); }
};

// The work, as a module of the file-system layer reports it: it knows only
// the dispatcher, not who listens. notify_end follows notify_begin whatever
// the answers were.
std::int64_t copy_blocks(const char* source, std::int64_t total) {
  fs::FSProgressCallback& progress = fs::FSProgressCallback::get_dispatcher();
  int operation = 0;
  void* const context = &operation;  // tells this operation's notifications apart
  std::int64_t done = 0;
  if (progress.notify_begin(context, fs::FSProgressCallback::PROGRESS_COPY, source, "copy") &&
      progress.notify_begin_phase(context, 1, 1, "copying")) {
    while (done < total && progress.notify_pos(context, done, total)) ++done;  // a block copied
  }
  progress.notify_end(context);
  return done;
}

}  // namespace

int main() {
  fs::set_max_freespace_chunksize(std::int64_t{1} << 20);
  std::int64_t done = 0;
  {
    fs::FSScopedProgressHandler<PrintingHandler> handler(boost::make_shared<PrintingHandler>());
    done = copy_blocks("/srv/source", 4);
  }  // the handler's entry is removed here, on every way out
  std::printf("stopped after %lld blocks; chunk size %lld\n", static_cast<long long>(done),
              static_cast<long long>(fs::get_max_freespace_chunksize()));
  return done == 2 && fs::get_max_freespace_chunksize() == (std::int64_t{1} << 20) ? 0 : 1;
}
