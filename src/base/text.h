// Unicode text helpers over UTF-8 strings: code-point decoding, white space,
// punctuation, casing and trimming. Invalid bytes decode as U+FFFD of width 1
// and never fail. Pure functions; thread-safe.
#ifndef ORVIK_BASE_TEXT_H_
#define ORVIK_BASE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed, at least 1 for non-empty input
};

// Decodes the code point starting at s[0]. Empty input gives {kRuneError, 0};
// an invalid, overlong, surrogate or truncated sequence gives
// {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r` (invalid code points as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// Number of code points (each invalid byte counts as one).
size_t RuneCount(std::string_view s);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the
// categories Zs, Zl, Zp.
bool IsSpace(char32_t r);
// Unicode punctuation: categories Pc Pd Ps Pe Pi Pf Po.
bool IsPunct(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

// True when `s` is well-formed UTF-8.
bool IsValidUTF8(std::string_view s);
// `s` with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s);
// Per-code-point casing; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace base

#endif  // ORVIK_BASE_TEXT_H_
