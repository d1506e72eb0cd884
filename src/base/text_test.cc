/*
 * Exercises the text helpers on edge cases: Unicode space and invalid bytes at both ends of
 * TrimSpace, per-code-point casing that keeps ß, malformed sequences rejected one byte at a time,
 * UTF-8 repair and category checks.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TextTest, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace("  \t gitlab \n"), "gitlab");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // NBSP, ideographic
  EXPECT_EQ(TrimSpace("\xc2\x85"
                      "a b\xe2\x80\xa9"),
            "a b");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // ZWSP is not space
  // Invalid bytes count as non-space, so trimming stops at them and leaves them in place.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace(" \xe2\x80 "), "\xe2\x80");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(TextTest, CasingPerCodePoint) {
  EXPECT_EQ(ToLower("GitLab \xc3\x89T\xc3\x89"), "gitlab \xc3\xa9t\xc3\xa9");
  // ß stays as it is because ToUpperRune returns U+00DF unchanged.
  EXPECT_EQ(ToUpper("nit stra\xc3\x9f"
                    "e"),
            "NIT STRA\xc3\x9f"
            "E");
  EXPECT_EQ(ToLower("\xce\xa3"), "\xcf\x83");  // Σ -> σ
  // The invalid 0xFF byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(ToLower("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(TextTest, DecodeRejectsMalformedSequences) {
  EXPECT_EQ(DecodeRune("\xc0\xaf").width, 1u);          // overlong
  EXPECT_EQ(DecodeRune("\xed\xa0\x80").width, 1u);      // surrogate
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80").width, 1u);  // above U+10FFFF
  EXPECT_EQ(DecodeRune("\xe2\x82").width, 1u);          // truncated
  DecodedRune euro = DecodeRune("\xe2\x82\xac");
  EXPECT_EQ(euro.rune, U'\u20ac');
  EXPECT_EQ(euro.width, 3u);
  EXPECT_EQ(RuneCount("a\xe2\x82\xac\xff"), 3u);
}

TEST(TextTest, ValidUTF8Repair) {
  EXPECT_TRUE(IsValidUTF8("plain \xe2\x82\xac"));
  EXPECT_FALSE(IsValidUTF8("caf\xe9"));
  EXPECT_EQ(ToValidUTF8("caf\xe9!"), "caf\xef\xbf\xbd!");
  EXPECT_EQ(ToValidUTF8("\xe2\x82\xac"), "\xe2\x82\xac");
}

TEST(TextTest, Classes) {
  EXPECT_TRUE(IsPunct(U'!'));
  EXPECT_TRUE(IsPunct(U'\u201c'));
  EXPECT_FALSE(IsPunct(U'+'));  // a symbol, not punctuation
  EXPECT_TRUE(IsSpace(U'\u2003'));
  EXPECT_FALSE(IsSpace(U'x'));
}

}  // namespace
}  // namespace base
