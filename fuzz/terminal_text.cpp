// Fuzz target: the demonstration's terminal escaper, for any byte string
// and both character sets: the result holds no control byte (C0, DEL, and
// in UTF-8 no C1, line separator or bidirectional control), every backslash
// starts a complete escape, ASCII output is ASCII, UTF-8 output is valid,
// and reading the escapes back gives the input again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "terminal_text.h"

namespace {

[[noreturn]] void fail(const char* why, std::string_view in, const std::string& out) {
  std::fprintf(stderr, "terminal_safe: %s\ninput:", why);
  for (unsigned char c : in) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\noutput:");
  for (unsigned char c : out) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// The code point of the valid UTF-8 sequence at out[i], and its length; 0
// when it is not valid (written independently of the escaper's decoder).
std::size_t utf8_at(const std::string& out, std::size_t i, char32_t& code) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(out[k]); };
  std::size_t n;
  if (b(i) < 0x80) n = 1, code = b(i);
  else if ((b(i) & 0xe0) == 0xc0) n = 2, code = b(i) & 0x1f;
  else if ((b(i) & 0xf0) == 0xe0) n = 3, code = b(i) & 0x0f;
  else if ((b(i) & 0xf8) == 0xf0) n = 4, code = b(i) & 0x07;
  else return 0;
  if (i + n > out.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (b(i + k) & 0x3f);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

bool shown_as_is(char32_t c) {
  return !(c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069));
}

void check(std::string_view in, qvfs_example::TerminalCharset charset) {
  const std::string out = qvfs_example::terminal_safe(in, charset);
  std::string back;
  for (std::size_t i = 0; i < out.size();) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == '\\') {
      if (i + 1 >= out.size()) fail("a backslash ends the output", in, out);
      const char e = out[i + 1];
      static constexpr std::string_view kNamed = "abtnvfr\\";
      static constexpr std::string_view kBytes = "\a\b\t\n\v\f\r\\";
      if (const auto k = kNamed.find(e); k != std::string_view::npos) {
        back += kBytes[k];
        i += 2;
        continue;
      }
      if (i + 3 >= out.size() || out[i + 1] < '0' || out[i + 1] > '3' || out[i + 2] < '0' ||
          out[i + 2] > '7' || out[i + 3] < '0' || out[i + 3] > '7')
        fail("a backslash starts no complete escape", in, out);
      back += static_cast<char>((out[i + 1] - '0') * 64 + (out[i + 2] - '0') * 8 + (out[i + 3] - '0'));
      i += 4;
      continue;
    }
    if (charset == qvfs_example::TerminalCharset::kAscii && c >= 0x80) fail("a non-ASCII byte in ASCII output", in, out);
    char32_t code = 0;
    const std::size_t n = utf8_at(out, i, code);
    if (n == 0) fail("invalid UTF-8 in the output", in, out);
    if (!shown_as_is(code)) fail("a control character in the output", in, out);
    back.append(out, i, n);
    i += n;
  }
  if (out.find('\n') != std::string::npos) fail("more than one line", in, out);
  if (back != in) fail("the escapes do not read back to the input", in, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in, qvfs_example::TerminalCharset::kUtf8);
  check(in, qvfs_example::TerminalCharset::kAscii);
  return 0;
}
