/*
 * Escapes text for messages. Quote wraps the result in double quotes and escapes quotes,
 * backslashes and every non-printable code point; TerminalSafe adds no quotes and escapes only
 * what a terminal could act on. Both show each invalid byte as \xNN and step one byte past it.
 */
#include "base/quote.h"

#include "base/text.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Emits the low digits*4 bits of v as lower-case hex, high nibble first: v=0x1b with digits=2
// gives 1b.
void AppendHex(std::string& out, unsigned long v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // Width 1 with kRuneError means a bad byte; a real U+FFFD in the input has width 3 and is
    // printed as it is.
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    // ASCII is judged byte by byte without decoding; tab and line feed pass through unchanged.
    if (c < 0x80) {
      if ((c < ' ' && c != '\t' && c != '\n') || c == 0x7F) {
        out += "\\x";
        AppendHex(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (d.rune < 0xA0) {
      out += "\\u";
      AppendHex(out, d.rune, 4);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace base
