#include "qvfs_globals/settings.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = qv::shared::fs;
namespace {

// All seven values at once, as plain integers so that a table can hold them.
struct Values {
  std::int64_t chunk;
  std::int32_t style;
  bool always_default, inline_graphics, avoid_scans, i30_attrs, i30_expansion;
  bool operator==(const Values&) const = default;
};

Values read_all() {
  return {fs::get_max_freespace_chunksize(),  static_cast<std::int32_t>(fs::get_default_email_style()),
          fs::get_always_use_default_email_style(), fs::get_inline_embedded_graphics(),
          fs::ntfs::get_avoid_expensive_scans(),   fs::ntfs::get_enable_i30_attrs(),
          fs::ntfs::get_enable_i30_expansion()};
}

void write_all(const Values& v) {
  fs::set_max_freespace_chunksize(v.chunk);
  fs::set_default_email_style(static_cast<fs::EMAIL_STYLE>(v.style));
  fs::set_always_use_default_email_style(v.always_default);
  fs::set_inline_embedded_graphics(v.inline_graphics);
  fs::ntfs::set_avoid_expensive_scans(v.avoid_scans);
  fs::ntfs::set_enable_i30_attrs(v.i30_attrs);
  fs::ntfs::set_enable_i30_expansion(v.i30_expansion);
}

constexpr Values kFirstValues{104857600, 1, false, true, false, false, false};

// Read by this executable's own static initialiser, before main and before
// any test could set anything: the values must already be in place then.
const Values g_values_at_load = read_all();

class Settings : public ::testing::Test {
 protected:
  void TearDown() override { write_all(kFirstValues); }
};

TEST_F(Settings, HoldFirstValuesWhenTheLibraryLoads) { EXPECT_EQ(g_values_at_load, kFirstValues); }

TEST_F(Settings, ChunkSizeKeepsExtremeValuesExactly) {
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::int64_t>::min(), std::int64_t{0x123456789abcdef0}}) {
    fs::set_max_freespace_chunksize(v);
    EXPECT_EQ(fs::get_max_freespace_chunksize(), v);
  }
}

TEST_F(Settings, EmailStyleKeepsValuesNoEnumeratorCarries) {
  for (std::int32_t v : {-1, 3, 42, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max()}) {
    fs::set_default_email_style(static_cast<fs::EMAIL_STYLE>(v));
    EXPECT_EQ(static_cast<std::int32_t>(fs::get_default_email_style()), v);
  }
}

// Each row changes one setting to a value other than its first one; every
// other setting must keep its value, and setting the same value again
// changes nothing.
struct OneChange {
  const char* name;
  void (*apply)(Values&);
};

const OneChange kOneChange[] = {
    {"max_freespace_chunksize", [](Values& v) { v.chunk = 4096; }},
    {"default_email_style", [](Values& v) { v.style = 2; }},
    {"always_use_default_email_style", [](Values& v) { v.always_default = true; }},
    {"inline_embedded_graphics", [](Values& v) { v.inline_graphics = false; }},
    {"ntfs::avoid_expensive_scans", [](Values& v) { v.avoid_scans = true; }},
    {"ntfs::enable_i30_attrs", [](Values& v) { v.i30_attrs = true; }},
    {"ntfs::enable_i30_expansion", [](Values& v) { v.i30_expansion = true; }},
};

TEST_F(Settings, EachSetterChangesOnlyItsOwnSetting) {
  for (const OneChange& row : kOneChange) {
    SCOPED_TRACE(row.name);
    write_all(kFirstValues);
    Values expected = kFirstValues;
    row.apply(expected);
    ASSERT_NE(expected, kFirstValues);
    write_all(expected);  // the unchanged six are set to the value they hold
    EXPECT_EQ(read_all(), expected);
    write_all(expected);
    EXPECT_EQ(read_all(), expected);
    // and back, so that a setter that cannot undo its change is caught too
    write_all(kFirstValues);
    EXPECT_EQ(read_all(), kFirstValues);
  }
}

// Writers alternate between values whose two 32-bit halves differ; a torn
// read would combine the halves of two of them.
TEST_F(Settings, ChunkSizeIsNeverReadTorn) {
  constexpr std::int64_t kPatterns[] = {0, -1, 0x00000000ffffffff, static_cast<std::int64_t>(0xffffffff00000000)};
  fs::set_max_freespace_chunksize(kPatterns[0]);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i)
        fs::set_max_freespace_chunksize(kPatterns[(i + w) % 4]);
    });
  std::atomic<long> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < 2'000'000; ++i) {
        const std::int64_t v = fs::get_max_freespace_chunksize();
        if (v != kPatterns[0] && v != kPatterns[1] && v != kPatterns[2] && v != kPatterns[3]) ++torn;
      }
    });
  for (auto& t : readers) t.join();
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
