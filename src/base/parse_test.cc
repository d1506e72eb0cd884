/*
 * Table tests for ParseBool and ParseInt64: the six accepted spellings each way, and for integers
 * the 64-bit limits, a leading plus, and rejection of blanks, lone or doubled signs and decimals.
 */
#include "base/parse.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ParseTest, Bool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(t), true) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
  }
}

TEST(ParseTest, Int64) {
  // A want of nullopt marks input that must be rejected, such as 9223372036854775808, one above
  // INT64_MAX.
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
