// Strict Base64 decoding. Pure function; thread-safe.
#ifndef ORVIK_BASE_BASE64_H_
#define ORVIK_BASE_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Standard alphabet, padded to a multiple of four; CR and LF anywhere are
// skipped (servers wrap long content). Nothing when `in` is anything else.
std::optional<std::string> DecodeBase64(std::string_view in);

}  // namespace base

#endif  // ORVIK_BASE_BASE64_H_
