// Printing helpers for messages: double-quoted escaped text (the %q form) and
// lists as "[a b c]" (the %v form). Pure functions; thread-safe.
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

// Elements separated by single blanks inside square brackets.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace base

#endif  // ORVIK_BASE_QUOTE_H_
