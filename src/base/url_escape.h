// Escaping of values placed into request URLs. Pure functions; thread-safe.
#ifndef ORVIK_BASE_URL_ESCAPE_H_
#define ORVIK_BASE_URL_ESCAPE_H_

#include <string>
#include <string_view>

namespace base {

// One path segment: letters, digits and - _ . ~ $ & + : = @ stay; every
// other byte (the slash included) becomes %XX with upper-case hex.
std::string PathEscape(std::string_view s);

// A query value: letters, digits and - _ . ~ stay, a space becomes "+",
// every other byte becomes %XX.
std::string QueryEscape(std::string_view s);

}  // namespace base

#endif  // ORVIK_BASE_URL_ESCAPE_H_
