// qvfs_demo: a host program of qvfs_globals.
//
//   qvfs_demo [ROOT] [--stop-after BYTES]
//       Checksums every regular file under ROOT (default /usr/share/doc)
//       through the tree_checksum reporter module, showing its progress.
//       Ctrl-C stops it cleanly; --stop-after stops it once BYTES are read.
//   qvfs_demo settings [--set NAME=VALUE]...
//       Applies the assignments and prints the seven settings.
//
// Exit status: 0 done; 2 bad arguments, or a root that cannot be read;
// 3 stopped before the end (Ctrl-C or --stop-after).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "settings_command.h"
#include "terminal_progress.h"
#include "tree_checksum/tree_checksum.h"

namespace {

using qvfs_example::FSProgressCallback;

constexpr int kDone = 0, kUsage = 2, kStopped = 3;

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_interrupt(int) { g_interrupted.store(true, std::memory_order_relaxed); }

int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "qvfs_demo: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: qvfs_demo [ROOT] [--stop-after BYTES]\n"
               "       qvfs_demo settings [--set NAME=VALUE]...\n");
  return kUsage;
}

// "4096", "64K", "10M", "1G".
std::optional<std::int64_t> parse_bytes(const std::string& text) {
  if (text.empty() || text[0] == '-') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || errno != 0) return std::nullopt;
  const std::string suffix = end;
  const int shift = suffix.empty() ? 0 : suffix == "K" ? 10 : suffix == "M" ? 20 : suffix == "G" ? 30 : -1;
  if (shift < 0 || n > (static_cast<unsigned long long>(INT64_MAX) >> shift)) return std::nullopt;
  return static_cast<std::int64_t>(n << shift);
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

int run_scan(const std::vector<std::string>& args) {
  std::string root = "/usr/share/doc";
  std::optional<std::int64_t> stop_after;
  bool root_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--stop-after") {
      if (i + 1 == args.size() || !(stop_after = parse_bytes(args[++i])))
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

  // The handlers live as long as they are registered: the registry holds them.
  FSProgressCallback::add_handler(boost::make_shared<qvfs_example::TerminalProgress>(
      stderr, isatty(STDERR_FILENO) != 0, g_interrupted));
  if (stop_after) FSProgressCallback::add_handler(boost::make_shared<qvfs_example::StopAfter>(*stop_after));

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  qvfs_example::TreeChecksum result;
  try {
    result = qvfs_example::checksum_tree(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvfs_demo: %s\n", e.what());
    return kUsage;
  }
  FSProgressCallback::remove_all_handlers();

  using qvfs_example::format_bytes;
  if (result.stopped) {
    std::printf("stopped after %s of %s (%" PRId64 " bytes), %" PRIu64 " files done, in %s\n",
                format_bytes(result.bytes_read).c_str(), format_bytes(result.bytes_total).c_str(),
                result.bytes_read, result.files_read, result.stopped_in.c_str());
  } else {
    std::printf("read %" PRIu64 " files, %s (%" PRId64 " bytes) under %s\n", result.files_read,
                format_bytes(result.bytes_read).c_str(), result.bytes_read, root.c_str());
    std::printf("checksum 0x%016" PRIx64 "\n", result.checksum);
  }
  std::printf("skipped %" PRIu64 " unreadable entries\n", result.skipped);
  return result.stopped ? kStopped : kDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    usage("");
    return kDone;
  }
  if (!args.empty() && args[0] == "settings") return run_settings({args.begin() + 1, args.end()});
  return run_scan(args);
}
