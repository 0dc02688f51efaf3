// qvfs_demo: a host program of qvfs_globals.
//
//   qvfs_demo [ROOT] [--stop-after BYTES]
//       Checksums every regular file under ROOT (default /usr/share/doc)
//       through the tree_checksum reporter module, showing its progress.
//       Ctrl-C, SIGTERM or SIGHUP stops it cleanly (a second one at once);
//       --stop-after stops it once BYTES are read.
//   qvfs_demo settings [--set NAME=VALUE]...
//       Applies the assignments and prints the seven settings.
//
// Exit status: 0 done; 2 bad arguments, or a root that cannot be read;
// 3 stopped before the end by --stop-after; 4 standard output or standard
// error could not be written (whatever the outcome otherwise). Stopped by
// SIGINT, SIGTERM or SIGHUP, it prints its summary, then ends by that same
// signal (128 + its number to a shell) unless a write failed.
//
// With QVFS_DEMO_STOP_BEFORE_READING set in the environment, the program
// stops itself (SIGSTOP) once it has counted the files and before it reads
// any, so that a test can change the tree at that point and continue it
// with SIGCONT.
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "qvfs_globals/progress_registration.h"
#include "settings_command.h"
#include "stop_signals.h"
#include "strict_number.h"
#include "terminal_progress.h"
#include "terminal_text.h"
#include "tree_checksum/tree_checksum.h"

namespace {

using qv::shared::fs::FSProgressRegistration;
using qv::shared::fs::FSProgressRegistrationGroup;
using qvfs_example::FSProgressCallback;
using qvfs_example::terminal_safe;

constexpr int kDone = 0, kUsage = 2, kStopped = 3, kWriteError = 4;

constexpr const char kUsageText[] =
    "usage: qvfs_demo [ROOT] [--stop-after BYTES]\n"
    "       qvfs_demo settings [--set NAME=VALUE]...\n";

// The test hook described at the top: a handler that stops the process at
// the start of the reporter's second phase, reading.
class StopBeforeReading final : public FSProgressCallback {
 public:
  bool notify_begin_phase(void*, int phase, int, const char*) override {
    if (phase == 2) ::raise(SIGSTOP);
    return true;
  }
};

int usage(const std::string& problem) {
  std::fprintf(stderr, "qvfs_demo: %s\n%s", terminal_safe(problem).c_str(), kUsageText);
  return kUsage;
}

int help() {
  std::printf("%s\n"
              "Checksums every regular file under ROOT (default /usr/share/doc) with a\n"
              "progress bar; --stop-after stops once BYTES (4096, 64K, 10M, 1G) are read.\n"
              "`settings` applies each assignment and prints the seven settings.\n\n"
              "Exit status: 0 done; 2 bad arguments, or a root that cannot be read;\n"
              "3 stopped before the end; 4 a write error on standard output or error.\n"
              "SIGINT, SIGTERM or SIGHUP: the summary, then the end by that signal.\n",
              kUsageText);
  return kDone;
}

int run_settings(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--set" || i + 1 == args.size()) return usage("settings takes only --set NAME=VALUE");
    if (const std::string problem = qvfs_example::apply_setting(args[++i]); !problem.empty())
      return usage(problem);
  }
  qvfs_example::print_settings(stdout);
  return kDone;
}

void print_summary(const qvfs_example::TreeChecksum& result, const std::string& root) {
  using qvfs_example::format_bytes;
  if (result.stopped) {
    std::printf("stopped after %s of %s (%" PRId64 " bytes), %" PRIu64 " files done, in %s\n",
                format_bytes(result.bytes_read).c_str(), format_bytes(result.bytes_total).c_str(),
                result.bytes_read, result.files_read, terminal_safe(result.stopped_in).c_str());
  } else {
    std::printf("read %" PRIu64 " files, %s (%" PRId64 " bytes) under %s\n", result.files_read,
                format_bytes(result.bytes_read).c_str(), result.bytes_read, terminal_safe(root).c_str());
    std::printf("checksum 0x%016" PRIx64 "\n", result.checksum);
  }
  std::printf("skipped %zu unreadable entries\n", result.skipped.size());
  for (const auto& entry : result.skipped)
    std::printf("  %s: %s\n", terminal_safe(entry.path).c_str(), terminal_safe(entry.reason).c_str());
  std::printf("%zu files changed as we read them\n", result.changed.size());
  for (const auto& path : result.changed)
    std::printf("  %s: file changed as we read it\n", terminal_safe(path).c_str());
}

int run_scan(const std::vector<std::string>& args) {
  std::string root = "/usr/share/doc";
  std::optional<std::int64_t> stop_after;
  bool root_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--stop-after") {
      if (i + 1 == args.size() || !(stop_after = qvfs_example::parse_byte_count(args[++i])))
        return usage("--stop-after takes a byte count such as 4096, 64K or 10M");
    } else if (args[i].rfind("-", 0) == 0) {
      return usage("unknown option " + args[i]);
    } else if (root_given) {
      return usage("only one ROOT may be given");
    } else {
      root = args[i];
      root_given = true;
    }
  }

  const bool on_terminal = isatty(STDERR_FILENO) != 0;
  qvfs_example::catch_stop_signals(on_terminal);
  qvfs_example::TerminalProgress::follow_window_size();

  std::optional<qvfs_example::TreeChecksum> result;
  std::string failure;
  {
    // Registered for this scan only. On every way out of this block they are
    // removed and waited for: once the summary is printed, none of them runs
    // or can start any more, on any thread.
    FSProgressRegistrationGroup handlers(FSProgressRegistration::END_REMOVE_AND_WAIT);
    handlers.add(boost::make_shared<qvfs_example::TerminalProgress>(
        stderr, on_terminal, qvfs_example::stop_requested()));
    if (stop_after) handlers.add(boost::make_shared<qvfs_example::StopAfter>(*stop_after));
    if (std::getenv("QVFS_DEMO_STOP_BEFORE_READING") != nullptr)
      handlers.add(boost::make_shared<StopBeforeReading>());
    try {
      result = qvfs_example::checksum_tree(root);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }

  if (!result) {
    std::fprintf(stderr, "qvfs_demo: %s\n", terminal_safe(failure).c_str());
    return kUsage;
  }
  print_summary(*result, root);
  return result->stopped ? kStopped : kDone;
}

// As coreutils' close_stdout: output that stdio took but could not write
// is an error as much as a failed printf. Standard output is closed, which
// also reports what only close() finds out; standard error is only flushed
// and checked, so that anything written to it later (a sanitizer's report)
// still has somewhere to go.
int check_standard_streams(int status) {
  const bool pending = __fpending(stdout) != 0;
  const bool failed_before = std::ferror(stdout) != 0;
  errno = 0;
  const bool close_failed = std::fclose(stdout) != 0;
  const int close_error = errno;
  // A closed standard output that nothing was written to is no error.
  if (failed_before || (close_failed && (pending || close_error != EBADF))) {
    if (close_failed && close_error != 0)
      std::fprintf(stderr, "qvfs_demo: write error on standard output: %s\n", std::strerror(close_error));
    else
      std::fprintf(stderr, "qvfs_demo: write error on standard output\n");
    status = kWriteError;
  }
  if (std::fflush(stderr) != 0 || std::ferror(stderr) != 0) status = kWriteError;
  return status;
}

int run(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) return help();
  if (!args.empty() && args[0] == "settings") return run_settings({args.begin() + 1, args.end()});
  return run_scan(args);
}

}  // namespace

int main(int argc, char** argv) {
  const int status = check_standard_streams(run(std::vector<std::string>(argv + 1, argv + argc)));
  if (status != kWriteError) qvfs_example::end_by_stop_signal();
  return status;
}
