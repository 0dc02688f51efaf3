// The demonstration host run as a user would, on a small generated tree,
// and the host's text handling on its own.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "terminal_text.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A run that is still going after this long is taken to hang: it is killed
// and the test fails.
constexpr auto kHangs = 20s;

struct Outcome {
  int status;    // the exit status, 128 + the signal that ended it, or -1 when it hung
  std::string out, err;
};

// How to start the demonstration.
struct Launch {
  std::vector<std::string> args;
  std::string out_path{}, err_path{};      // defaults: files in the test's directory
  std::function<void()> before_reading{};  // run while the demonstration is stopped after counting
  bool unprivileged = false;               // as uid and gid 65534
};

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint64_t fnv1a64(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3u;
  return h;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The argument and environment vectors of an exec, prepared before fork so
// that the child only calls what is safe after fork.
class ExecVectors {
 public:
  ExecVectors(const std::vector<std::string>& args, bool stop_before_reading, bool keep_columns = true)
      : args_(args) {
    args_.insert(args_.begin(), QVFS_DEMO_PATH);
    for (char** e = environ; *e != nullptr; ++e)
      if (keep_columns || std::strncmp(*e, "COLUMNS=", 8) != 0) env_.emplace_back(*e);
    if (stop_before_reading) env_.emplace_back("QVFS_DEMO_STOP_BEFORE_READING=1");
    for (std::string& a : args_) argv_.push_back(a.data());
    for (std::string& e : env_) envp_.push_back(e.data());
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;  // the pointers point into the strings

  [[noreturn]] void exec() {
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// Waits for `pid`, running `at_stop` and continuing it each time it stops
// itself, and kills it once it has run for kHangs. Returns the status as in
// Outcome.
int wait_for(pid_t pid, const std::function<void()>& at_stop, const std::function<void()>& meanwhile = {}) {
  const auto deadline = std::chrono::steady_clock::now() + kHangs;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WUNTRACED | WNOHANG);
    if (r == pid && WIFSTOPPED(raw)) {
      if (at_stop) at_stop();
      ::kill(pid, SIGCONT);
    } else if (r == pid) {
      return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      return -1;
    }
    if (meanwhile) meanwhile();
    else std::this_thread::sleep_for(2ms);
  }
}

// The bar's redraws on a terminal: each starts with "\r\033[K" and runs to
// the next '\r' or '\n'.
std::vector<std::string> redraws(const std::string& text) {
  std::vector<std::string> lines;
  const std::string clear = "\r\033[K";
  for (std::size_t at = text.find(clear); at != std::string::npos; at = text.find(clear, at + 1)) {
    const std::size_t start = at + clear.size();
    lines.push_back(text.substr(start, text.find_first_of("\r\n", start) - start));
  }
  return lines;
}

// The rows a terminal `width` columns wide shows once `text` is written to
// it, wrapping as xterm and the Linux console do (a character in the last
// column moves the cursor on only with the next one). It knows the controls
// the demonstration writes: '\r', '\n' and ESC [ K.
std::vector<std::string> screen(const std::string& text, std::size_t width) {
  std::vector<std::string> rows(1);
  std::size_t row = 0, column = 0;
  bool wrap = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      column = 0, wrap = false;
    } else if (text[i] == '\n') {
      rows.resize(std::max(rows.size(), ++row + 1)), wrap = false;
    } else if (text.compare(i, 3, "\033[K") == 0) {
      rows[row].resize(std::min(rows[row].size(), column));
      i += 2;
    } else {
      if (wrap) rows.resize(std::max(rows.size(), ++row + 1)), column = 0, wrap = false;
      if (rows[row].size() <= column) rows[row].resize(column + 1, ' ');
      rows[row][column] = text[i];
      if (column + 1 < width) ++column;
      else wrap = true;
    }
  }
  return rows;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvfs_demo_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    root = dir / "tree";
    make_tree();
  }
  // root/a.txt, root/sub/b.bin, root/sub/deeper/empty, and root/link.
  void make_tree() {
    stdfs::create_directories(root / "sub" / "deeper");
    std::mt19937 rng(7);
    std::string big(600'000, '\0');  // larger than one read chunk
    for (char& c : big) c = static_cast<char>(rng());
    write(root / "a.txt", "hello\n");
    write(root / "sub" / "b.bin", big);
    write(root / "sub" / "deeper" / "empty", "");
    stdfs::create_symlink("a.txt", root / "link");  // not followed, not counted
    expected_checksum = fnv1a64("hello\n") + fnv1a64(big) + fnv1a64("");
    expected_bytes = 6 + static_cast<std::int64_t>(big.size());
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::permissions(root / "sub" / "b.bin", stdfs::perms::owner_all, ec);
    stdfs::remove_all(dir, ec);
  }

  static void write(const stdfs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  Outcome run(const Launch& launch) const {
    const std::string out = launch.out_path.empty() ? (dir / "out").string() : launch.out_path;
    const std::string err = launch.err_path.empty() ? (dir / "err").string() : launch.err_path;
    ExecVectors exec(launch.args, static_cast<bool>(launch.before_reading));
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_TRUE(in_fd >= 0 && out_fd >= 0 && err_fd >= 0);
    const pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      return {-1, "", ""};
    }
    if (pid == 0) {
      ::dup2(in_fd, 0), ::dup2(out_fd, 1), ::dup2(err_fd, 2);
      if (launch.unprivileged && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(126);
      exec.exec();
    }
    ::close(in_fd), ::close(out_fd), ::close(err_fd);
    const int status = wait_for(pid, launch.before_reading);
    return {status, launch.out_path.empty() ? slurp(out) : "", launch.err_path.empty() ? slurp(err) : ""};
  }
  Outcome run(const std::vector<std::string>& args) const { return run(Launch{.args = args}); }

  // What the demonstration wrote to its terminal before it stopped after
  // counting, and after.
  struct Transcript {
    int status;  // as in Outcome
    std::string before, after;
  };

  // Runs on `root` on a terminal (a pty) `columns` wide, with the COLUMNS
  // variable unset, and `at_stop(master, pid)` between counting and reading.
  Transcript run_on_terminal(unsigned short columns, const std::function<void(int, pid_t)>& at_stop) const {
    ExecVectors exec({root.string()}, true, false);
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = columns;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
      ADD_FAILURE() << "forkpty: " << std::strerror(errno);
      return {-1, "", ""};
    }
    if (pid == 0) exec.exec();

    Transcript t{-1, "", ""};
    std::string* transcript = &t.before;
    const auto drain = [&](int timeout_ms) {
      char buffer[4096];
      pollfd readable{master, POLLIN, 0};
      while (::poll(&readable, 1, timeout_ms) > 0) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        transcript->append(buffer, static_cast<std::size_t>(n));
      }
    };
    t.status = wait_for(
        pid,
        [&] {
          drain(50);  // all it wrote before it stopped (the pty passes it on asynchronously)
          transcript = &t.after;
          at_stop(master, pid);
        },
        [&] { drain(2); });
    drain(100);
    ::close(master);
    return t;
  }

  // Runs on `root`, with `swap` applied to the tree between counting and reading.
  Outcome run_swapping(const std::function<void()>& swap) const {
    return run(Launch{.args = {root.string()}, .before_reading = swap});
  }

  stdfs::path dir, root;
  std::uint64_t expected_checksum = 0;
  std::int64_t expected_bytes = 0;
};

TEST_F(Demo, ReadsTheWholeTreeAndGetsTheChecksumRight) {
  const Outcome r = run({root.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  char checksum[64];
  std::snprintf(checksum, sizeof checksum, "checksum 0x%016" PRIx64 "\n", expected_checksum);
  EXPECT_TRUE(contains(r.out, checksum)) << r.out;
  EXPECT_TRUE(contains(r.out, "read 3 files")) << r.out;
  EXPECT_TRUE(contains(r.out, "(" + std::to_string(expected_bytes) + " bytes)")) << r.out;
  EXPECT_TRUE(contains(r.out, "skipped 0 unreadable entries\n0 files changed as we read them\n")) << r.out;
  // Not a terminal: plain progress lines, the last one complete.
  EXPECT_TRUE(contains(r.err, "reading: 100%")) << r.err;
}

TEST_F(Demo, StopAfterStopsTheReporterWhereItIs) {
  const Outcome r = run({root.string(), "--stop-after", "1000"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "stopped after")) << r.out;
  EXPECT_FALSE(contains(r.out, "checksum")) << r.out;
  // The first chunk of the large file is the first read past 1000 bytes.
  EXPECT_TRUE(contains(r.out, "sub/b.bin")) << r.out;
}

TEST_F(Demo, UnreadableEntriesAreSkippedAndCounted) {
  // Root reads files whatever their mode: as root, the demonstration runs
  // as an unprivileged user, which needs to reach the tree.
  const bool as_root = ::geteuid() == 0;
  stdfs::permissions(dir, stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
  stdfs::permissions(root / "sub" / "b.bin", stdfs::perms::none);
  stdfs::permissions(root / "sub" / "deeper", stdfs::perms::none);
  const Outcome r = run(Launch{.args = {root.string()}, .unprivileged = as_root});
  stdfs::permissions(root / "sub" / "deeper", stdfs::perms::owner_all);
  if (r.status == 127) GTEST_SKIP() << "uid 65534 cannot run " << QVFS_DEMO_PATH << " from where it is";
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "read 1 files, 6 B (6 bytes)")) << r.out;
  // The directory is found unreadable while counting, the file while reading.
  EXPECT_TRUE(contains(r.out, "skipped 2 unreadable entries\n"
                              "  " + (root / "sub" / "deeper").string() + ": Permission denied\n"
                              "  " + (root / "sub" / "b.bin").string() + ": Permission denied\n"))
      << r.out;
}

// Whatever a counted file turns into before it is read, the reporter neither
// blocks nor reads without end: it skips the entry, says why, and reads the
// rest.
TEST_F(Demo, AFileReplacedAfterCountingIsSkippedWithItsReason) {
  const stdfs::path victim = root / "sub" / "b.bin";
  struct Row {
    const char* what;
    std::function<void()> replace;
    const char* reason;
  };
  const Row rows[] = {
      {"a FIFO", [&] { stdfs::remove(victim), ::mkfifo(victim.c_str(), 0644); },
       "not a regular file now (a FIFO)"},
      {"a symbolic link to /dev/zero", [&] { stdfs::remove(victim), stdfs::create_symlink("/dev/zero", victim); },
       "not a regular file now (a symbolic link)"},
      {"nothing", [&] { stdfs::remove(victim); }, "No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    stdfs::remove(victim);  // what the last row left: a FIFO would block the write
    write(victim, "x");
    const Outcome r = run_swapping(row.replace);
    ASSERT_EQ(r.status, 0) << (r.status == -1 ? "hung\n" : "") << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "read 2 files, 6 B (6 bytes)")) << r.out;
    EXPECT_TRUE(contains(r.out, "skipped 1 unreadable entries\n  " + victim.string() + ": " + row.reason + "\n"))
        << r.out;
  }
}

TEST_F(Demo, ACharacterDeviceSwappedInIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "mknod of a character device needs root";
  const stdfs::path victim = root / "sub" / "b.bin";
  const Outcome r = run_swapping([&] {
    stdfs::remove(victim);
    ASSERT_EQ(::mknod(victim.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0) << "a /dev/zero node";
  });
  ASSERT_EQ(r.status, 0) << (r.status == -1 ? "hung\n" : "") << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "read 2 files, 6 B (6 bytes)")) << r.out;
  EXPECT_TRUE(contains(r.out, victim.string() + ": not a regular file now (a character device)\n")) << r.out;
}

// A directory swapped for something else after counting is not entered:
// nothing outside the root is read, and the directory is named once with
// its reason. Another directory of the root swapped in is read as it is.
TEST_F(Demo, ADirectoryReplacedAfterCountingIsSkippedWithItsReason) {
  // Outside the root, the names counted under sub/, with other contents.
  const stdfs::path outside = dir / "outside", away = dir / "away";
  const std::string secret = "root:x:0:0:outside the root:/root:/bin/sh\n";
  const auto make_outside = [&] {
    stdfs::create_directories(outside / "deeper");
    write(outside / "b.bin", secret);
    write(outside / "empty", secret);
    write(outside / "deeper" / "empty", secret);
  };
  const std::string link = "not a directory now (a symbolic link)";
  struct Row {
    const char* what;
    std::function<void()> replace;
    const char* replaced;  // relative to the root
    std::string reason;
    const char* read;      // how much the summary says was read
  };
  const Row rows[] = {
      {"sub, a symbolic link to a directory outside",
       [&] { stdfs::rename(root / "sub", away), stdfs::create_symlink(outside, root / "sub"); },
       "sub", link, "read 1 files, 6 B (6 bytes)"},
      {"sub, a relative symbolic link out of the root",
       [&] { stdfs::rename(root / "sub", away), stdfs::create_symlink("../outside", root / "sub"); },
       "sub", link, "read 1 files, 6 B (6 bytes)"},
      {"sub/deeper, a symbolic link to a directory outside",
       [&] { stdfs::rename(root / "sub" / "deeper", away), stdfs::create_symlink(outside, root / "sub" / "deeper"); },
       "sub/deeper", link, "read 2 files, 585.9 KiB (600006 bytes)"},
      {"sub, a regular file", [&] { stdfs::rename(root / "sub", away), write(root / "sub", secret); },
       "sub", "not a directory now (a regular file)", "read 1 files, 6 B (6 bytes)"},
      {"sub, gone", [&] { stdfs::rename(root / "sub", away); },
       "sub", "No such file or directory", "read 1 files, 6 B (6 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const stdfs::path& p : {root, outside, away}) stdfs::remove_all(p);
    make_tree();
    make_outside();
    const Outcome r = run_swapping(row.replace);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, row.read + std::string(" under ") + root.string() + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "skipped 1 unreadable entries\n  " + (root / row.replaced).string() + ": " +
                                    row.reason + "\n0 files changed"))
        << r.out;
    EXPECT_FALSE(contains(r.out, outside.string())) << r.out;
  }

  SCOPED_TRACE("sub, another directory of the root");
  for (const stdfs::path& p : {root, outside, away}) stdfs::remove_all(p);
  make_tree();
  stdfs::create_directories(root / "other");
  write(root / "other" / "b.bin", "other\n");
  const Outcome r = run_swapping([&] { stdfs::rename(root / "sub", away), stdfs::rename(root / "other", root / "sub"); });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // a.txt and what is now sub/b.bin, named as the walk found them.
  EXPECT_TRUE(contains(r.out, "read 2 files, 12 B (12 bytes)")) << r.out;
  EXPECT_TRUE(contains(r.out, "  " + (root / "other").string() + ": No such file or directory\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  " + (root / "sub" / "deeper").string() + ": No such file or directory\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  " + (root / "sub" / "b.bin").string() + ": file changed as we read it\n")) << r.out;
}

// A directory flipped to a symbolic link out of the root and back, over and
// over while the demonstration runs, whatever moment the walk meets it: no
// file of the link's target is read or named.
TEST_F(Demo, ADirectoryFlippedToALinkOutOfTheRootIsNeverFollowed) {
  stdfs::remove_all(root);
  const stdfs::path flip = root / "flip", outside = dir / "outside";
  const stdfs::path parked_dir = dir / "parked_dir", parked_link = dir / "parked_link";
  stdfs::create_directories(root / "many");
  for (int i = 0; i < 300; ++i) write(root / "many" / std::to_string(i), "m");  // time for the flips
  stdfs::create_directories(flip / "inner");
  write(flip / "in.txt", "inside\n");
  write(flip / "inner" / "in.txt", "inside\n");
  constexpr std::int64_t kInsideBytes = 300 + 2 * 7;
  // The same names outside, far larger, and some of its own.
  const std::string outside_bytes(100'000, 'X');
  stdfs::create_directories(outside / "OUTSIDE_dir");
  for (const char* name : {"in.txt", "OUTSIDE_file", "OUTSIDE_dir/in.txt"}) write(outside / name, outside_bytes);
  stdfs::create_directories(outside / "inner");
  write(outside / "inner" / "in.txt", outside_bytes);
  stdfs::create_symlink(outside, parked_link);

  std::atomic<bool> done{false};
  std::atomic<long> flips{0};
  std::thread flipper([&] {
    while (!done) {
      ::rename(flip.c_str(), parked_dir.c_str()), ::rename(parked_link.c_str(), flip.c_str());  // a link
      ::rename(flip.c_str(), parked_link.c_str()), ::rename(parked_dir.c_str(), flip.c_str());  // a directory
      ++flips;
    }
  });
  constexpr int kRuns = 30;
  for (int i = 0; i < kRuns && !HasFailure(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const Outcome r = run({root.string()});
    EXPECT_EQ(r.status, 0) << (r.status == -1 ? "hung\n" : "") << r.out << r.err;
    std::int64_t bytes = -1;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "read %*d files, %*s %*s (%" SCNd64 " bytes)", &bytes), 1) << r.out;
    EXPECT_GE(bytes, 0) << r.out;
    EXPECT_LE(bytes, kInsideBytes) << "read outside the root\n" << r.out;
    EXPECT_FALSE(contains(r.out + r.err, "OUTSIDE")) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, outside.string())) << r.out << r.err;
  }
  done = true;
  flipper.join();
  EXPECT_GT(flips.load(), kRuns) << "the directory hardly flipped while the runs went on";
}

// A file that a writer keeps appending to is read up to the size it had when
// opened, and named as changed.
TEST_F(Demo, AGrowingFileIsReadToItsSizeWhenOpenedAndNamedAsChanged) {
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  const stdfs::path growing = root / "growing";
  constexpr std::int64_t kCounted = 8 << 20, kChunk = 64 << 10, kAtMost = std::int64_t{1} << 30;
  write(growing, std::string(kCounted, 'a'));

  std::atomic<bool> demo_done{false};
  std::atomic<std::int64_t> appended{0};
  std::thread writer;
  const auto append_chunk = [&, chunk = std::string(kChunk, 'b')] {
    std::ofstream(growing, std::ios::binary | std::ios::app) << chunk;
    appended += kChunk;
  };
  const Outcome r = run_swapping([&] {
    append_chunk();  // before the reporter opens it: its size then is past the counted one
    writer = std::thread([&] {
      while (!demo_done && appended < kAtMost) append_chunk();
    });
  });
  demo_done = true;
  if (writer.joinable()) writer.join();

  ASSERT_EQ(r.status, 0) << (r.status == -1 ? "hung\n" : "") << r.out << r.err;
  EXPECT_LT(appended.load(), kAtMost) << "the writer reached its limit before the reporter ended";
  std::int64_t bytes = -1;
  std::sscanf(r.out.c_str(), "read 1 files, %*s %*s (%" SCNd64 " bytes)", &bytes);
  EXPECT_GE(bytes, kCounted + kChunk) << r.out;
  EXPECT_LT(bytes, kCounted + appended.load()) << "read what was appended after the file was opened\n" << r.out;
  EXPECT_TRUE(contains(r.out, "1 files changed as we read them\n  " + growing.string() +
                                  ": file changed as we read it\n"))
      << r.out;
}

// Pseudo-files report a size of 0 and have content without end
// (/proc/self/pagemap): they are read to the size they report.
TEST_F(Demo, ProcSelfComesToAnEnd) {
  const Outcome r = run({"/proc/self"});
  EXPECT_EQ(r.status, 0) << (r.status == -1 ? "hung\n" : "") << r.err;
  EXPECT_TRUE(contains(r.out, "files, 0 B (0 bytes) under /proc/self\n")) << r.out;
}

// Every place that prints a name (the start line, the summary, the place it
// stopped, an error) prints it escaped; no control byte or invalid UTF-8
// reaches the output, and each name stays on its line.
TEST_F(Demo, NamesWithControlCharactersArePrintedEscaped) {
  const std::string raw_name = "t\033]0;owned\a\033[2J\nnext\r\xff";
  const std::string escaped = "t\\033]0;owned\\a\\033[2J\\nnext\\r\\377";
  const stdfs::path bad_root = dir / raw_name;
  stdfs::create_directories(bad_root);
  write(bad_root / raw_name, "some bytes");
  const auto only_safe_bytes = [](const std::string& text) {
    for (unsigned char c : text)
      if ((c < 0x20 && c != '\n') || c >= 0x7f) return false;
    return true;
  };
  const std::string shown_root = dir.string() + "/" + escaped;
  struct Row {
    std::vector<std::string> args;
    const char* where;
    std::string expected;
  };
  const Row rows[] = {
      {{bad_root.string()}, "out", "read 1 files, 10 B (10 bytes) under " + shown_root + "\n"},
      {{bad_root.string()}, "err", "checksum " + shown_root + "\n"},
      {{bad_root.string(), "--stop-after", "1"}, "out", "files done, in " + shown_root + "/" + escaped + "\n"},
      {{(bad_root / "missing").string()}, "err", "no such directory: " + shown_root + "/missing\n"},
      {{"settings", "--set", raw_name + "=1"}, "err", "no setting is named '" + escaped + "'\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    const Outcome r = run(row.args);
    EXPECT_TRUE(contains(row.where == std::string("out") ? r.out : r.err, row.expected)) << r.out << r.err;
    EXPECT_TRUE(only_safe_bytes(r.out)) << r.out;
    EXPECT_TRUE(only_safe_bytes(r.err)) << r.err;
  }
}

TEST_F(Demo, WriteErrorsOnStandardStreamsEndWithStatusFour) {
  struct Row {
    std::vector<std::string> args;
    bool on_stdout;  // otherwise stderr
  };
  const Row rows[] = {
      {{"settings"}, true},
      {{"--help"}, true},
      {{root.string()}, true},
      {{root.string(), "--stop-after", "1"}, true},  // a write error outweighs "stopped"
      {{root.string()}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back() + (row.on_stdout ? " >/dev/full" : " 2>/dev/full"));
    Launch launch{.args = row.args};
    (row.on_stdout ? launch.out_path : launch.err_path) = "/dev/full";
    const Outcome r = run(launch);
    EXPECT_EQ(r.status, 4) << r.err;
    if (row.on_stdout) {
      EXPECT_TRUE(contains(r.err, "qvfs_demo: write error on standard output: No space left on device\n")) << r.err;
    }
  }
}

TEST_F(Demo, SettingsAreSetAndPrinted) {
  const Outcome r = run({"settings", "--set", "ntfs::enable_i30_attrs=true", "--set", "avoid_expensive_scans=1",
                         "--set", "max_freespace_chunksize=-5", "--set", "default_email_style=plain_text"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"max_freespace_chunksize          -5\n", "default_email_style              2\n",
                           "inline_embedded_graphics         true\n", "ntfs::enable_i30_attrs           true\n",
                           "ntfs::avoid_expensive_scans      true\n", "ntfs::enable_i30_expansion       false\n"})
    EXPECT_TRUE(contains(r.out, line)) << line << " in\n" << r.out;
}

// Numbers are read alike by --stop-after and settings --set: digits only,
// a '-' only where negatives mean something, within the range.
TEST_F(Demo, NumbersAreParsedStrictly) {
  struct Row {
    std::string option, value;
    int status;
    std::string expected;  // in the output when accepted, in the error otherwise
  };
  const std::string chunk = "max_freespace_chunksize=", style = "default_email_style=";
  const Row rows[] = {
      {"--stop-after", "0", 3, "stopped after 0 B"},
      {"--stop-after", "64K", 3, "stopped after 256.0 KiB"},  // the first chunk of b.bin
      {"--stop-after", "1G", 0, "read 3 files"},
      {"--stop-after", "8589934591G", 0, "read 3 files"},  // INT64_MAX >> 30
      {"--stop-after", " 5", 2, "--stop-after takes"},
      {"--stop-after", "+5", 2, "--stop-after takes"},
      {"--stop-after", "-0", 2, "--stop-after takes"},
      {"--stop-after", "-1", 2, "--stop-after takes"},
      {"--stop-after", "5 ", 2, "--stop-after takes"},
      {"--stop-after", "5k", 2, "--stop-after takes"},
      {"--stop-after", "K", 2, "--stop-after takes"},
      {"--stop-after", "0x10", 2, "--stop-after takes"},
      {"--stop-after", "", 2, "--stop-after takes"},
      {"--stop-after", "8589934592G", 2, "--stop-after takes"},
      {"--stop-after", "9223372036854775808", 2, "--stop-after takes"},
      {"--set", chunk + "-9223372036854775808", 0, "max_freespace_chunksize          -9223372036854775808\n"},
      {"--set", chunk + "9223372036854775807", 0, "max_freespace_chunksize          9223372036854775807\n"},
      {"--set", chunk + "9223372036854775808", 2, "signed 64-bit integer"},
      {"--set", chunk + " 5", 2, "signed 64-bit integer"},
      {"--set", chunk + "+5", 2, "signed 64-bit integer"},
      {"--set", chunk + "5 ", 2, "signed 64-bit integer"},
      {"--set", chunk + "--5", 2, "signed 64-bit integer"},
      {"--set", chunk + "-", 2, "signed 64-bit integer"},
      {"--set", chunk, 2, "signed 64-bit integer"},
      {"--set", style + "-2147483648", 0, "default_email_style              -2147483648\n"},
      {"--set", style + "2147483648", 2, "default_email_style takes"},
      {"--set", style + "+1", 2, "default_email_style takes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option + " '" + row.value + "'");
    const Outcome r = row.option == "--set" ? run({"settings", "--set", row.value})
                                            : run({root.string(), "--stop-after", row.value});
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_TRUE(contains(row.status == 2 ? r.err : r.out, row.expected)) << r.out << r.err;
  }
}

TEST_F(Demo, BadArgumentsAreRefusedWithStatusTwo) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--stop-after"}, "--stop-after takes"},
      {{"--stop-after", "ten"}, "--stop-after takes"},
      {{"/nonexistent/qvfs/root"}, "qvfs_demo: no such directory: /nonexistent/qvfs/root\n"},
      {{(root / "a.txt" / "below").string()}, "no such directory: "},
      {{(root / "a.txt").string()}, "qvfs_demo: not a directory: " + (root / "a.txt").string() + "\n"},
      {{"settings", "--set", "no_such_setting=1"}, "no setting is named 'no_such_setting'"},
      {{"settings", "--set", "enable_i30_attrs=maybe"}, "takes true or false"},
      {{"settings", "--set", "max_freespace_chunksize=12x"}, "signed 64-bit integer"},
      {{"settings", "--set", "default_email_style=fancy"}, "default_email_style takes"},
      {{"settings", "enable_i30_attrs=true"}, "settings takes only --set"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args.back() : ""));
    const Outcome r = run(row.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, row.message)) << r.err;
    EXPECT_FALSE(contains(r.out, "max_freespace_chunksize")) << "printed settings after an error";
  }
}

// The bar on a real terminal: forkpty gives the demonstration a 20-column
// terminal, which grows to 40 columns between counting and reading.
TEST_F(Demo, TheBarFitsTheTerminalAndFollowsItsWidth) {
  const auto [status, before, after] = run_on_terminal(20, [](int master, pid_t) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 40;
    ::ioctl(master, TIOCSWINSZ, &size);  // SIGWINCH, handled once it continues
  });
  ASSERT_EQ(status, 0) << before << after;

  const std::vector<std::string> narrow = redraws(before), wide = redraws(after);
  ASSERT_FALSE(narrow.empty()) << before;
  ASSERT_FALSE(wide.empty()) << after;
  for (const std::string& line : narrow) EXPECT_LE(line.size(), 19u) << line;
  for (const std::string& line : wide) EXPECT_LE(line.size(), 39u) << line;
  EXPECT_GT(wide.back().size(), 19u) << "did not follow the wider terminal: " << wide.back();
  EXPECT_TRUE(contains(wide.back(), "2/2 reading")) << wide.back();
  // A carriage return that does not end a line clears the whole line.
  for (const std::string* text : {&before, &after})
    for (std::size_t at = text->find('\r'); at != std::string::npos; at = text->find('\r', at + 1))
      EXPECT_TRUE(text->compare(at, 2, "\r\n") == 0 || text->compare(at, 4, "\r\033[K") == 0)
          << "at " << at << " of " << *text;
}

// A terminal that reports 0 columns (stty cols 0) may be of any width: no
// bar is drawn there, only plain lines, and the bar comes and goes as the
// terminal's width becomes known or unknown. Shown on a 40-column screen,
// no piece of a bar is left behind.
TEST_F(Demo, OnATerminalOfUnknownWidthProgressIsPlainLines) {
  struct Row {
    unsigned short columns, after_counting;
  };
  const Row rows[] = {{0, 0}, {0, 40}, {40, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.columns) + " columns, then " + std::to_string(row.after_counting));
    const auto [status, before, after] = run_on_terminal(row.columns, [&](int master, pid_t) {
      struct winsize size {};
      size.ws_row = 24;
      size.ws_col = row.after_counting;
      ::ioctl(master, TIOCSWINSZ, &size);
    });
    ASSERT_EQ(status, 0) << before << after;
    // Of unknown width, nothing is redrawn in place; only a bar that was
    // drawn before is erased, once.
    if (row.columns == 0) {
      EXPECT_TRUE(redraws(before).empty()) << before;
    }
    if (row.after_counting == 0) {
      EXPECT_EQ(redraws(after).size(), row.columns == 0 ? 0u : 1u) << after;
    }
    for (const auto& [text, columns] : {std::pair{&before, row.columns}, std::pair{&after, row.after_counting}}) {
      if (columns == 0) continue;
      for (const std::string& line : redraws(*text)) EXPECT_LE(line.size(), columns - 1u) << line;
    }
    const std::vector<std::string> shown = screen(before + after, 40);
    std::size_t bars = 0, finished_plain = 0;
    for (const std::string& line : shown) {
      bars += contains(line, "reading  [") || contains(line, "counting  [");
      finished_plain += line.rfind("2/2 reading: 100% 585.9 KiB of 585.9 KiB", 0) == 0;
    }
    // Only a bar drawn on a terminal of known width stays, once, complete.
    EXPECT_EQ(bars, row.after_counting == 0 ? 0u : 1u) << before << after;
    EXPECT_EQ(finished_plain, row.after_counting == 0 ? 1u : 0u) << before << after;
    EXPECT_TRUE(contains(after, "read 3 files")) << after;
  }
}

// SIGTERM, SIGHUP and SIGINT in the middle of the bar end the run alike: the
// bar's row is erased, the summary printed, and the program then ends by
// that signal. A second signal ends it at once, the row erased all the same.
TEST_F(Demo, StopSignalsPutTheBarAwayPrintTheSummaryAndEndByTheSignal) {
  struct Row {
    std::vector<int> signals;  // sent while it is stopped, taken in the order of their numbers
    int ended_by;
    bool summary;
  };
  const Row rows[] = {
      {{SIGTERM}, SIGTERM, true},
      {{SIGHUP}, SIGHUP, true},
      {{SIGINT}, SIGINT, true},
      {{SIGINT, SIGTERM}, SIGTERM, false},
  };
  for (const Row& row : rows) {
    std::string sent;
    for (const int signal : row.signals) sent += std::string(sent.empty() ? "" : " and ") + strsignal(signal);
    SCOPED_TRACE(sent);
    const auto [status, before, after] = run_on_terminal(40, [&](int, pid_t pid) {
      for (const int signal : row.signals) ::kill(pid, signal);
    });
    EXPECT_EQ(status, 128 + row.ended_by) << before << after;
    ASSERT_TRUE(contains(before, "2/2 reading")) << "the bar was not drawn before the signal\n" << before;
    for (const std::string& line : screen(before + after, 40))
      EXPECT_FALSE(contains(line, "2/2 reading")) << "the bar's row is left: " << line;
    EXPECT_EQ(contains(after, "\r\033[Kstopped after 0 B of 585.9 KiB (0 bytes), 0 files done, in reading\r\n"
                              "skipped 0 unreadable entries\r\n"),
              row.summary)
        << after;
  }
}

TEST(TerminalSafe, EscapesWhatATerminalWouldActOn) {
  using qvfs_example::TerminalCharset;
  struct Row {
    std::string in, out;
    TerminalCharset charset = TerminalCharset::kUtf8;
  };
  const Row rows[] = {
      {"plain name.txt", "plain name.txt"},
      {"", ""},
      {"back\\slash", "back\\\\slash"},
      {"a\nb", "a\\nb"},
      {"\a\b\t\v\f\r", "\\a\\b\\t\\v\\f\\r"},
      {"\033]0;title\a\033[2J", "\\033]0;title\\a\\033[2J"},
      {std::string("nul\0byte", 8), "nul\\000byte"},
      {"\x01\x1f\x7f", "\\001\\037\\177"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\xa0", "\xc2\xa0"},                       // U+00A0, the first after C1
      {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "\\302\\200\\302\\205\\302\\233\\302\\237"},  // C1, CSI among them
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\342\\200\\250\\342\\200\\251"},  // line and paragraph separators
      {"\xe2\x80\xae" "evil", "\\342\\200\\256evil"},                  // right-to-left override
      {"\xff\xfe", "\\377\\376"},
      {"\x80", "\\200"},                                // a continuation byte alone
      {"x\xc3", "x\\303"},                              // cut short at the end
      {"\xe2\x28\xa1", "\\342(\\241"},                  // resumes at the byte that broke the sequence
      {"\xc0\xaf", "\\300\\257"},                       // overlong '/'
      {"\xed\xa0\x80", "\\355\\240\\200"},              // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\\364\\220\\200\\200"},     // past U+10FFFF
      {"caf\xc3\xa9\n", "caf\\303\\251\\n", TerminalCharset::kAscii},
  };
  for (const Row& row : rows) EXPECT_EQ(qvfs_example::terminal_safe(row.in, row.charset), row.out) << row.in;
}

}  // namespace
