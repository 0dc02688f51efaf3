#include "terminal_text.h"

#include <cstdint>

namespace qvfs_example {
namespace {

void append_octal(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// The length of the valid UTF-8 sequence at the front of `s` and the code
// point it encodes, or 0 when it is not valid (overlong forms, surrogates
// and values past U+10FFFF included).
std::size_t decode_utf8(std::string_view s, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  return length;
}

// Characters above U+007F that a terminal acts on or that move text about:
// C1 controls, the Unicode line and paragraph separators, and the
// bidirectional marks, embeddings, overrides and isolates.
bool acts_on_terminal(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string terminal_safe(std::string_view text, TerminalCharset charset) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    std::size_t used = 1;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else if (c < 0x80) {
          append_octal(out, c);  // the other C0 controls and DEL
        } else {
          char32_t code = 0;
          const std::size_t length = decode_utf8(text, code);
          if (length != 0) used = length;
          if (length != 0 && charset == TerminalCharset::kUtf8 && !acts_on_terminal(code)) {
            out.append(text.substr(0, length));
          } else {
            // Each byte of an unsafe character, or the one byte that does
            // not start valid UTF-8: decoding resumes at the next byte.
            for (std::size_t i = 0; i < used; ++i) append_octal(out, static_cast<unsigned char>(text[i]));
          }
        }
    }
    text.remove_prefix(used);
  }
  return out;
}

}  // namespace qvfs_example
