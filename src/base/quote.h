// Printing helpers for messages: double-quoted escaped text (the %q form),
// lists as "[a b c]" (the %v form) and text made safe for a terminal. Pure
// functions; thread-safe.
#ifndef ORVIK_BASE_QUOTE_H_
#define ORVIK_BASE_QUOTE_H_

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Double-quoted, with \a \b \f \n \r \t \v \\ \" escapes, other control and
// non-printable code points as \xNN, \uNNNN or \UNNNNNNNN and invalid bytes as
// \xNN. Printable Unicode stays as it is.
std::string Quote(std::string_view s);

// `s` with every character a terminal or CI log could act on shown as an
// escape: C0 controls other than tab and line feed (CR and ESC included) and
// DEL as \xNN, C1 controls as \u0080..\u009f, and bytes that are not valid
// UTF-8 as \xNN (a lone 0x9b is CSI to some terminals). Everything else,
// backslashes included, is left as it is, so ordinary text reads unchanged.
std::string TerminalSafe(std::string_view s);

// Elements separated by single blanks inside square brackets.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace base

#endif  // ORVIK_BASE_QUOTE_H_
