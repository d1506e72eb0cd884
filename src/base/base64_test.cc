/*
 * Table of inputs with the expected bytes or nothing, covering padding, embedded CR/LF, binary
 * output, misplaced padding, stray blanks and the URL-safe alphabet.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DecodeBase64Test, StrictStandardAlphabet) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aA==", "h"},
      {"aGVs\r\nbG8=\n", "hello"},
      {"AP8=", std::string("\0\xff", 2)},
      {"+/+/", "\xfb\xff\xbf"},
      {"aGk", std::nullopt},
      {"aGk=aGk=", std::nullopt},
      {"a===", std::nullopt},
      {"aG k=", std::nullopt},
      {"-_-_", std::nullopt},  // URL alphabet
      {"aGk=\t", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
