// Making text that comes from the file system safe to print on a terminal.
#ifndef QVFS_EXAMPLES_TERMINAL_TEXT_H
#define QVFS_EXAMPLES_TERMINAL_TEXT_H

#include <string>
#include <string_view>

namespace qvfs_example {

enum class TerminalCharset {
  kUtf8,   // valid, printable UTF-8 is shown as it is
  kAscii,  // every byte outside printable ASCII is escaped: one byte, one column
};

// `text` with everything a terminal would act on, rather than show, written
// as a backslash escape in the manner of `ls --quoting-style=escape`: \a \b
// \t \n \v \f \r and \\ for the backslash; other control characters (C0,
// DEL, and C1 as UTF-8, U+0080..U+009F), the characters that break or
// reorder lines (U+2028, U+2029, the bidirectional controls) and every byte
// of invalid UTF-8 as three octal digits, \033. The result is never more
// than one line and reads back unambiguously.
std::string terminal_safe(std::string_view text, TerminalCharset charset = TerminalCharset::kUtf8);

}  // namespace qvfs_example

#endif  // QVFS_EXAMPLES_TERMINAL_TEXT_H
