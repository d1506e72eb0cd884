// Parsing of setting and flag values given as text: booleans in the usual
// spellings and signed decimal integers. Pure functions; thread-safe.
#ifndef ORVIK_BASE_PARSE_H_
#define ORVIK_BASE_PARSE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// 1 t T TRUE true True / 0 f F FALSE false False; anything else is nullopt.
std::optional<bool> ParseBool(std::string_view s);

// A decimal integer with an optional sign and nothing else; nullopt when it
// does not parse or does not fit 64 bits.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace base

#endif  // ORVIK_BASE_PARSE_H_
