#include "base/parse.h"

#include <charconv>

namespace base {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes a minus sign but no plus sign; either sign must be
  // followed by a digit.
  size_t first_digit = 0;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  } else if (!s.empty() && s[0] == '-') {
    first_digit = 1;
  }
  if (s.size() <= first_digit || s[first_digit] < '0' || s[first_digit] > '9') {
    return std::nullopt;
  }
  int64_t value = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace base
