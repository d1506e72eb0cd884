/*
 * Pins the exact text both JSON writers produce: keys in insertion order, escaped HTML characters,
 * line separators and controls, and two-blank indentation ending in a line feed.
 */
#include "base/json_write.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JsonWriteTest, EscapesHtmlAndLineSeparators) {
  nlohmann::ordered_json v;
  v["z"] = "a<b>&c\xe2\x80\xa8\xe2\x80\xa9";
  v["a"] = "back\\b \b\f";
  EXPECT_EQ(
      JSONCompact(v),
      R"({"z":"a\u003cb\u003e\u0026c\u2028\u2029","a":"back\\b \u0008\u000c"})");
}

TEST(JsonWriteTest, IndentedEndsWithNewline) {
  nlohmann::ordered_json v;
  v["list"] = nlohmann::ordered_json::array();
  v["none"] = nullptr;
  // Written as an expression because the literal 9223372036854775808 does not fit long long.
  v["n"] = -9223372036854775807LL - 1;
  EXPECT_EQ(JSONIndented(v),
            "{\n  \"list\": [],\n  \"none\": null,\n  \"n\": "
            "-9223372036854775808\n}\n");
}

}  // namespace
}  // namespace base
