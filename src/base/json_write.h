// Serialises JSON the way our readers expect it: keys in insertion order,
// <, >, & and U+2028/U+2029 escaped inside strings, \b and \f written as
// \u0008 and \u000c, invalid UTF-8 replaced. Pure; thread-safe.
#ifndef ORVIK_BASE_JSON_WRITE_H_
#define ORVIK_BASE_JSON_WRITE_H_

#include <nlohmann/json.hpp>
#include <string>

namespace base {

// Compact form (no blanks), as sent in request bodies.
std::string JSONCompact(const nlohmann::ordered_json& value);

// Indented by two blanks per level, ending with a line feed.
std::string JSONIndented(const nlohmann::ordered_json& value);

}  // namespace base

#endif  // ORVIK_BASE_JSON_WRITE_H_
