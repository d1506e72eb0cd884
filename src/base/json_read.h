// Reading JSON that a server sent. Errors say what is wrong and where, never
// the text itself: an answer may echo anything, the token included. Pure;
// thread-safe.
#ifndef ORVIK_BASE_JSON_READ_H_
#define ORVIK_BASE_JSON_READ_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The first JSON value of `text`; what follows it is never looked at. Blank
// text fails with "EOF", invalid JSON with the parser's description of the
// problem and its position. With `repair_utf8`, invalid UTF-8 becomes U+FFFD
// instead of failing the whole answer.
Result<nlohmann::json> ParseFirstJSON(std::string_view text, bool repair_utf8);

// The message of a JSON library exception without its tag and without the
// input excerpt that parse errors carry ("; last read: '...'").
std::string JSONErrorText(const nlohmann::json::exception& e);

}  // namespace base

#endif  // ORVIK_BASE_JSON_READ_H_
