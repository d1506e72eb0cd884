/*
 * Decodes standard Base64 strictly. Line breaks are dropped first, and then the text must split
 * into four-character groups, with '=' padding honoured only in the last group. Each group packs
 * four 6-bit values into 24 bits and emits three bytes, or fewer when padded.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {

std::optional<std::string> DecodeBase64(std::string_view in) {
  static constexpr std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
    return t;
  }();
  std::string text;
  text.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  if (text.size() % 4 != 0) return std::nullopt;
  std::string decoded;
  decoded.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // In "a===", pad becomes 2, but the second character '=' is still decoded, maps to -1 and
    // fails the input.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k < 4 - pad ? kValue[static_cast<uint8_t>(text[i + k])] : 0;
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    decoded.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) decoded.push_back(static_cast<char>(bits >> 8 & 0xFF));
    if (pad < 1) decoded.push_back(static_cast<char>(bits & 0xFF));
  }
  return decoded;
}

}  // namespace base
