// The one way the demonstration reads a number from its command line, for
// --stop-after and for `settings --set` alike.
#ifndef QVFS_EXAMPLES_STRICT_NUMBER_H
#define QVFS_EXAMPLES_STRICT_NUMBER_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvfs_example {

// A decimal integer in [min, max]: one or more digits, preceded by '-' only
// when `min` is negative. Nothing else is taken: no space, no '+', no
// trailing characters, no "-0" where negatives are not allowed.
std::optional<std::int64_t> parse_integer(std::string_view text, std::int64_t min, std::int64_t max);

// A byte count: a non-negative integer with an optional binary suffix
// K (2^10), M (2^20) or G (2^30), such as "4096", "64K", "10M", "1G"; at most
// INT64_MAX bytes.
std::optional<std::int64_t> parse_byte_count(std::string_view text);

}  // namespace qvfs_example

#endif  // QVFS_EXAMPLES_STRICT_NUMBER_H
