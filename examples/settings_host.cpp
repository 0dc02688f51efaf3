// A small host: changes a few settings and prints all seven, then registers
// a progress handler and plays the part of a reporter through the
// dispatcher, stopping when the handler asks it to.
#include <cinttypes>
#include <cstdio>

#include <boost/make_shared.hpp>

#include "qvfs_globals/progress_callback.h"
#include "qvfs_globals/settings.h"

namespace fs = qv::shared::fs;

namespace {

void print_settings() {
  std::printf("max_freespace_chunksize         %" PRId64 "\n", fs::get_max_freespace_chunksize());
  std::printf("default_email_style             %d\n", static_cast<int>(fs::get_default_email_style()));
  std::printf("always_use_default_email_style  %d\n", fs::get_always_use_default_email_style());
  std::printf("inline_embedded_graphics        %d\n", fs::get_inline_embedded_graphics());
  std::printf("ntfs::avoid_expensive_scans     %d\n", fs::ntfs::get_avoid_expensive_scans());
  std::printf("ntfs::enable_i30_attrs          %d\n", fs::ntfs::get_enable_i30_attrs());
  std::printf("ntfs::enable_i30_expansion      %d\n", fs::ntfs::get_enable_i30_expansion());
}

// Prints what it is told and asks to stop once `limit` units are done.
class PrintingHandler : public fs::FSProgressCallback {
 public:
  explicit PrintingHandler(std::int64_t limit) : limit_(limit) {}

  bool notify_begin(void*, PROGRESS_TYPE type, const char* text1, const char*) override {
    std::printf("begin (type %d): %s\n", static_cast<int>(type), text1 ? text1 : "");
    return true;
  }
  bool notify_pos(void*, std::int64_t done, std::int64_t total) override {
    std::printf("  %" PRId64 " of %" PRId64 "\n", done, total);
    return done < limit_;
  }
  void notify_end(void*) override { std::printf("end\n"); }

 private:
  std::int64_t limit_;
};

}  // namespace

int main() {
  std::printf("Settings as loaded:\n");
  print_settings();

  fs::set_max_freespace_chunksize(std::int64_t{1} << 30);
  fs::ntfs::set_enable_i30_attrs(true);
  std::printf("\nAfter two changes:\n");
  print_settings();

  std::printf("\nA reporter with one handler that stops it at 60 of 100:\n");
  fs::FSProgressCallback::add_handler(boost::make_shared<PrintingHandler>(60));
  fs::FSProgressCallback& progress = fs::FSProgressCallback::get_dispatcher();
  int operation = 0;  // any address tells the handlers which operation speaks
  progress.notify_begin(&operation, fs::FSProgressCallback::PROGRESS_COPY, "copying", nullptr);
  std::int64_t done = 0;
  while (done < 100 && progress.notify_pos(&operation, done += 20, 100)) {
  }
  progress.notify_end(&operation);
  std::printf("the reporter stopped at %" PRId64 " of 100\n", done);
  fs::FSProgressCallback::remove_all_handlers();
  return 0;
}
