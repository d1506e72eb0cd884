#include "base/json_read.h"

#include <sstream>

#include "base/text.h"

namespace base {

std::string JSONErrorText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  // "[json.exception.parse_error.101] parse error at ..."
  if (text.starts_with("[json.exception.")) {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // Everything from here on may quote the input, and the input may contain
  // text that looks like the parser's own words, so all of it goes.
  size_t excerpt = text.find("; last read: ");
  if (excerpt != std::string_view::npos) text = text.substr(0, excerpt);
  return std::string(text);
}

Result<nlohmann::json> ParseFirstJSON(std::string_view text, bool repair_utf8) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Fail("EOF");
  std::string_view rest = text.substr(first);
  nlohmann::json value;
  try {
    // Reading from a stream stops after the first value, like a streaming
    // decoder, so trailing text is never looked at.
    std::istringstream in(repair_utf8 && !IsValidUTF8(rest)
                              ? ToValidUTF8(rest)
                              : std::string(rest));
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(JSONErrorText(e));
  }
  return value;
}

}  // namespace base
