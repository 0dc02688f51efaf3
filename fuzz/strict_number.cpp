// Fuzz target: the demonstration's number parsers against reference rules
// written from their header: an optional '-' only where negatives are
// allowed, then decimal digits and nothing else, the value as strtoll reads
// it, within the bounds; a byte count's K, M or G multiplying it without
// overflow.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "strict_number.h"

namespace {

constexpr std::int64_t kBounds[] = {
    std::numeric_limits<std::int64_t>::min(), -1000, -1, 0, 1, 9, 100, 65535,
    std::numeric_limits<std::int64_t>::max() >> 30, std::numeric_limits<std::int64_t>::max(),
};
constexpr std::size_t kBoundCount = sizeof(kBounds) / sizeof(kBounds[0]);

std::optional<std::int64_t> reference_integer(std::string_view text, std::int64_t min, std::int64_t max) {
  std::size_t i = 0;
  if (min < 0 && i < text.size() && text[i] == '-') ++i;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  const std::string copy(text);  // digits only, so strtoll reads all of it
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> reference_byte_count(std::string_view text) {
  int shift = 0;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'M' || text.back() == 'G')) {
    shift = text.back() == 'K' ? 10 : text.back() == 'M' ? 20 : 30;
    text.remove_suffix(1);
  }
  const auto n = reference_integer(text, 0, std::numeric_limits<std::int64_t>::max());
  if (!n || *n > (std::numeric_limits<std::int64_t>::max() >> shift)) return std::nullopt;
  return *n * (std::int64_t{1} << shift);
}

std::string show(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "none"; }

void expect(const char* what, std::string_view text, const std::optional<std::int64_t>& got,
            const std::optional<std::int64_t>& want) {
  if (got == want) return;
  std::fprintf(stderr, "%s(\"", what);
  for (unsigned char c : text) std::fprintf(stderr, c >= 0x20 && c < 0x7f && c != '"' ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\") gave %s, the rules %s\n", show(got).c_str(), show(want).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::int64_t min = kBounds[(data[0] & 0x0f) % kBoundCount];
  const std::int64_t max = kBounds[(data[0] >> 4) % kBoundCount];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  expect("parse_integer", text, qvfs_example::parse_integer(text, min, max), reference_integer(text, min, max));
  expect("parse_byte_count", text, qvfs_example::parse_byte_count(text), reference_byte_count(text));
  return 0;
}
