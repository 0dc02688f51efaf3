/*
 * Reads range-checked integers from text; parse_byte_count strips the suffix and leaves every
 * digit and range check to parse_integer.
 */
#include "strict_number.h"

#include <charconv>

namespace qvfs_example {

std::optional<std::int64_t> parse_integer(std::string_view text, std::int64_t min, std::int64_t max) {
  std::string_view digits = text;
  // The sign is skipped only for the check below; from_chars still reads it from `text`.
  if (min < 0 && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // from_chars would take a '-' of its own; only digits are left for it.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_byte_count(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: break;
    }
  }
  if (shift != 0) text.remove_suffix(1);
  // Limiting the count before shifting keeps the result within INT64_MAX: with "K" at most 2^53 -
  // 1 passes. A lone "K" leaves empty text, which is refused.
  const auto n = parse_integer(text, 0, INT64_MAX >> shift);
  if (!n) return std::nullopt;
  return *n << shift;
}

}  // namespace qvfs_example
