#include "base/json_read.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ParseFirstJSONTest, ErrorsNeverQuoteTheText) {
  // Each body hides "SECRET" where a parser would quote it back.
  struct Case {
    std::string body;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"{\"a\": SECRET}", "parse error at line 1, column "},
      {"\"SECRET", "parse error at line 1, column "},
      {"\"SECRET\x01\"", "parse error at line 1, column "},
      {"{\"a\":\"SECRET\"", "parse error at line 1, column "},
      {"[\"SECRET\", tru]", "parse error at line 1, column "},
      {"{\"SECRET\": 1,}", "parse error at line 1, column "},
      {"\"\\uSECR\"", "parse error at line 1, column "},
      {"\"; last read: 'SECRET", "parse error at line 1, column "},
      {"\"SECRET\xff\"", "parse error at line 1, column "},
      {" \r\n", "EOF"},
  };
  for (const auto& c : cases) {
    auto v = ParseFirstJSON(c.body, false);
    ASSERT_FALSE(v.has_value()) << c.body;
    const std::string& msg = v.error().message();
    EXPECT_TRUE(msg.starts_with(c.want_prefix)) << msg;
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("SECR"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("json.exception"), std::string::npos) << msg;
  }
}

TEST(ParseFirstJSONTest, ReadsOnlyTheFirstValueAndRepairsOnRequest) {
  auto v = ParseFirstJSON(" {\"a\":1} {broken", false);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->at("a"), 1);
  auto repaired = ParseFirstJSON("\"caf\xe9\"", true);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
  EXPECT_EQ(repaired->get<std::string>(), "caf\xef\xbf\xbd");
  EXPECT_FALSE(ParseFirstJSON("\"caf\xe9\"", false).has_value());
}

TEST(JSONErrorTextTest, DropsTheTagKeepsTheProblem) {
  nlohmann::json v = "text";
  try {
    (void)v.get<int>();
    FAIL();
  } catch (const nlohmann::json::exception& e) {
    EXPECT_EQ(JSONErrorText(e), "type must be number, but is string");
  }
}

}  // namespace
}  // namespace base
