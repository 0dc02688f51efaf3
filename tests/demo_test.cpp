// The demonstration host run as a user would, on a small generated tree.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace stdfs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::uint64_t fnv1a64(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3u;
  return h;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvfs_demo_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    root = dir / "tree";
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

  Outcome run(const std::vector<std::string>& args) const {
    std::string cmd = quote(QVFS_DEMO_PATH);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote((dir / "out").string()) + " 2>" + quote((dir / "err").string()) + " </dev/null";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out"), slurp(dir / "err")};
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
  EXPECT_NE(r.out.find(checksum), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("read 3 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(" + std::to_string(expected_bytes) + " bytes)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("skipped 0 unreadable"), std::string::npos) << r.out;
  // Not a terminal: plain progress lines, the last one complete.
  EXPECT_NE(r.err.find("reading: 100%"), std::string::npos) << r.err;
}

TEST_F(Demo, StopAfterStopsTheReporterWhereItIs) {
  const Outcome r = run({root.string(), "--stop-after", "1000"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("stopped after"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("checksum"), std::string::npos) << r.out;
  // The first chunk of the large file is the first read past 1000 bytes.
  EXPECT_NE(r.out.find("sub/b.bin"), std::string::npos) << r.out;
}

TEST_F(Demo, UnreadableFilesAreSkippedAndCounted) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  stdfs::permissions(root / "sub" / "b.bin", stdfs::perms::none);
  const Outcome r = run({root.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("read 2 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("skipped 1 unreadable"), std::string::npos) << r.out;
}

TEST_F(Demo, SettingsAreSetAndPrinted) {
  const Outcome r = run({"settings", "--set", "ntfs::enable_i30_attrs=true", "--set", "avoid_expensive_scans=1",
                     "--set", "max_freespace_chunksize=-5", "--set", "default_email_style=plain_text"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"max_freespace_chunksize          -5\n", "default_email_style              2\n",
                           "inline_embedded_graphics         true\n", "ntfs::enable_i30_attrs           true\n",
                           "ntfs::avoid_expensive_scans      true\n", "ntfs::enable_i30_expansion       false\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
}

TEST_F(Demo, BadArgumentsAreRefusedWithStatusTwo) {
  struct Row {
    std::vector<std::string> args;
    const char* message;
  };
  const Row rows[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--stop-after"}, "--stop-after takes"},
      {{"--stop-after", "ten"}, "--stop-after takes"},
      {{"--stop-after", "-1"}, "--stop-after takes"},
      {{"/nonexistent/qvfs/root"}, "not a directory"},
      {{"settings", "--set", "no_such_setting=1"}, "no setting is named 'no_such_setting'"},
      {{"settings", "--set", "enable_i30_attrs=maybe"}, "takes true or false"},
      {{"settings", "--set", "max_freespace_chunksize=12x"}, "signed 64-bit integer"},
      {{"settings", "--set", "max_freespace_chunksize=99999999999999999999"}, "signed 64-bit integer"},
      {{"settings", "--set", "default_email_style=fancy"}, "default_email_style takes"},
      {{"settings", "enable_i30_attrs=true"}, "settings takes only --set"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args.back() : ""));
    const Outcome r = run(row.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("max_freespace_chunksize"), std::string::npos) << "printed settings after an error";
  }
}

}  // namespace
