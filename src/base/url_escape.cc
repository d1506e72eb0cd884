/*
 * Percent-encodes URL values one byte at a time with no UTF-8 awareness, so a multi-byte character
 * becomes one %XX per byte. PathEscape keeps a few sub-delimiters allowed in a segment;
 * QueryEscape keeps only unreserved bytes and turns a space into a plus.
 */
#include "base/url_escape.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  // High nibble first: 0xC3 gives %C3.
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' ||
        c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace base
