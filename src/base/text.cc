/*
 * Decodes and encodes UTF-8 by hand and uses utf8proc only for general categories and case
 * mapping. DecodeRune is the step every loop here advances by; kRuneError with width 1 marks one
 * bad byte, which is how invalid input is told apart from a real U+FFFD and why each loop moves
 * forward on any non-empty input. Case mapping re-encodes through AppendRune, so its output is
 * well-formed UTF-8.
 */
#include "base/text.h"

#include <utf8proc.h>

namespace base {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // need is the count of continuation bytes and min the smallest code point that length may
  // encode; lead bytes 0x80..0xC1 and above 0xF4 are invalid outright.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need + 1) return {kRuneError, 1};
  for (size_t i = 1; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  // Catches overlong forms, surrogates and values past U+10FFFF: F4 90 80 80 builds 4, then 0x110,
  // 0x4400, 0x110000, which exceeds the limit.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return {kRuneError, 1};
  }
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Out-of-range values and surrogates become U+FFFD first; U+20AC then takes the three-byte
  // branch: E0|2, 80|2 and 80|0x2C give E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

namespace {
utf8proc_category_t Category(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}
}  // namespace

bool IsSpace(char32_t r) {
  // Below U+0100 the set is fixed by hand, since tab through CR and U+0085 have category Cc, not a
  // space category.
  if (r < 0x100) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  auto c = Category(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL ||
         c == UTF8PROC_CATEGORY_ZP;
}

bool IsPunct(char32_t r) {
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Separators other than the ASCII space, and control, format, private-use, surrogate and
// unassigned code points, fall to default and are not printable.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(
      utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r == 0xDF) return r;  // ß has no single upper-case code point
  return static_cast<char32_t>(
      utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // An encoded U+FFFD in the input has width 3 and counts as valid; only a width-1 error fails.
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      // Each bad byte grows to the three bytes of U+FFFD, so the output can be longer than the
      // input.
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) break;
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    // A code point has at most three continuation bytes, so the walk back stops within four bytes
    // or at index 0.
    size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune d = DecodeRune(s.substr(start));
    // With " \xe2\x80" the walk stops at 0xE2, which decodes as an error of width 1, not 2, so the
    // tail stays.
    if (d.width != s.size() - start) break;  // invalid tail byte: not space
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

namespace {
template <typename F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      // ToLowerRune and ToUpperRune keep ASCII in ASCII, which this one-char cast relies on.
      out += static_cast<char>(f(c));
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // A bad byte decodes to kRuneError, which has no case mapping, so it is written as U+FFFD.
    AppendRune(out, f(d.rune));
    s.remove_prefix(d.width);
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

}  // namespace base
