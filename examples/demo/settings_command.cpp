/*
 * Turns one NAME=VALUE string into a call of the matching library setter, and prints the current
 * values read back through the getters. The boolean settings go through one table that both
 * operations walk, while the chunk size and the email style have branches of their own. A value is
 * parsed in full before its setter runs, so a rejected assignment changes nothing. An empty result
 * means success; otherwise it is the message for the user.
 */
#include "settings_command.h"

#include <cinttypes>
#include <cstdint>
#include <optional>

#include "qvfs_globals/settings.h"
#include "strict_number.h"

namespace qvfs_example {
namespace {

namespace fs = qv::shared::fs;

// Matching is exact and case-sensitive: "True" or an empty string gives nullopt, which callers
// must tell apart from a parsed false.
std::optional<bool> parse_bool(const std::string& v) {
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  return std::nullopt;
}

std::optional<fs::EMAIL_STYLE> parse_email_style(const std::string& v) {
  if (v == "source") return fs::EMAIL_STYLE_SOURCE;
  if (v == "formatted") return fs::EMAIL_STYLE_FORMATTED;
  if (v == "plain_text") return fs::EMAIL_STYLE_PLAIN_TEXT;
  if (auto n = parse_integer(v, INT32_MIN, INT32_MAX)) return static_cast<fs::EMAIL_STYLE>(*n);  // any value is stored
  return std::nullopt;
}

struct BoolSetting {
  const char* name;
  bool (*get)();
  void (*set)(bool);
};

// Table order is also the order of printing.
const BoolSetting kBoolSettings[] = {
    {"always_use_default_email_style", fs::get_always_use_default_email_style,
     fs::set_always_use_default_email_style},
    {"inline_embedded_graphics", fs::get_inline_embedded_graphics, fs::set_inline_embedded_graphics},
    {"ntfs::avoid_expensive_scans", fs::ntfs::get_avoid_expensive_scans, fs::ntfs::set_avoid_expensive_scans},
    {"ntfs::enable_i30_attrs", fs::ntfs::get_enable_i30_attrs, fs::ntfs::set_enable_i30_attrs},
    {"ntfs::enable_i30_expansion", fs::ntfs::get_enable_i30_expansion, fs::ntfs::set_enable_i30_expansion},
};

// The short form drops the six characters of "ntfs::", so "enable_i30_attrs" also selects
// "ntfs::enable_i30_attrs". The first match wins, so short names must stay unique across the
// table.
bool names(const char* full, const std::string& given) {
  const std::string f = full;
  return given == f || (f.rfind("ntfs::", 0) == 0 && given == f.substr(6));
}

}  // namespace

std::string apply_setting(const std::string& assignment) {
  // Splits at the first '=', so "a=b=c" gives name "a" and value "b=c".
  const auto eq = assignment.find('=');
  if (eq == std::string::npos) return "expected NAME=VALUE, got '" + assignment + "'";
  const std::string name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
  if (name == "max_freespace_chunksize") {
    const auto v = parse_integer(value, INT64_MIN, INT64_MAX);
    if (!v) return "max_freespace_chunksize takes a signed 64-bit integer, not '" + value + "'";
    fs::set_max_freespace_chunksize(*v);
    return {};
  }
  if (name == "default_email_style") {
    const auto v = parse_email_style(value);
    if (!v) return "default_email_style takes source, formatted, plain_text or an integer, not '" + value + "'";
    fs::set_default_email_style(*v);
    return {};
  }
  for (const BoolSetting& s : kBoolSettings) {
    if (!names(s.name, name)) continue;
    const auto v = parse_bool(value);
    if (!v) return std::string(s.name) + " takes true or false, not '" + value + "'";
    s.set(*v);
    return {};
  }
  return "no setting is named '" + name + "'";
}

// The style prints as its number, since it may have no keyword.
void print_settings(std::FILE* out) {
  std::fprintf(out, "%-32s %" PRId64 "\n", "max_freespace_chunksize", fs::get_max_freespace_chunksize());
  std::fprintf(out, "%-32s %d\n", "default_email_style", static_cast<int>(fs::get_default_email_style()));
  for (const BoolSetting& s : kBoolSettings) std::fprintf(out, "%-32s %s\n", s.name, s.get() ? "true" : "false");
}

}  // namespace qvfs_example
