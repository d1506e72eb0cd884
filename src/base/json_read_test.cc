/*
 * Tests that parse errors never repeat the input, that only the first value is parsed and UTF-8 is
 * repaired on request, and that the reader names the failing field, keeps the first error in
 * reading order and leaves fields unchanged for absent keys and null.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(ParseFirstJSONTest, ErrorsNeverQuoteTheText) {
  // Each body hides "SECRET" where a parser would quote it back.
  struct Case {
    std::string body;
    std::string want_prefix;
  };
  // Each malformed body fails at a different point in the parser; the blank one never reaches it.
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
    // Checking a shorter piece also catches a truncated excerpt, not just the whole word.
    EXPECT_EQ(msg.find("SECR"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("json.exception"), std::string::npos) << msg;
  }
}

TEST(ParseFirstJSONTest, ReadsOnlyTheFirstValueAndRepairsOnRequest) {
  // The text after the first object is malformed but never read, so the parse succeeds.
  auto v = ParseFirstJSON(" {\"a\":1} {broken", false);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->at("a"), 1);
  // The invalid byte becomes the UTF-8 encoding of U+FFFD; without repair the same text fails.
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
    // A type error carries no input excerpt, so only the tag is removed.
    EXPECT_EQ(JSONErrorText(e), "type must be number, but is string");
  }
}

// A record read the way the clients read theirs.
struct Record {
  std::string name;
  // A nonzero default shows whether a read left the field untouched.
  int64_t id = 7;
  bool on = false;
  std::vector<std::string> tags;
  std::string inner;
};

// Reads in a fixed order (name, id, on, tags, then inner), so that order decides which error the
// reader keeps.
Status ReadRecord(const JSONWording& wording, const char* text, Record* out) {
  nlohmann::json v = nlohmann::json::parse(text);
  JSONReader r(wording);
  // A top-level null returns Ok with nothing read; any other non-object is the error.
  if (!r.Object(v, "value", "Record")) return r.Done();
  JSONFields f = r.Fields(v, "field Record.");
  f.Str("name", &out->name);
  f.Int("id", &out->id);
  f.Bool("on", &out->on);
  f.StrList("tags", &out->tags);
  if (const nlohmann::json* inner = f.Object("inner")) {
    // The nested prefix makes errors name inner keys as Record.inner.<key>.
    r.Fields(*inner, "field Record.inner.").Str("text", &out->inner);
  }
  return r.Done();
}

TEST(JSONReaderTest, TypeErrorsNameTheFieldAndTheFirstReadWins) {
  // plain names a list element by its key alone; indexed appends the element's position.
  const JSONWording plain{.verb = "cannot read", .bool_kind = "boolean"};
  const JSONWording indexed{
      .verb = "cannot decode", .bool_kind = "bool", .index_elements = true};
  struct Case {
    const JSONWording* wording;
    const char* json;
    const char* want;
  };
  // In the last case inner.text is also wrong, but tags is read before inner, so the tags element
  // error is kept, named without an index under plain wording.
  const Case cases[] = {
      {&plain, R"({"name":1})",
       "cannot read number into field Record.name of type string"},
      {&plain, R"({"name":true})",
       "cannot read boolean into field Record.name of type string"},
      {&indexed, R"({"name":false})",
       "cannot decode bool into field Record.name of type string"},
      {&plain, R"({"id":1.5})",
       "cannot read number into field Record.id of type int64"},
      {&plain, R"({"id":9223372036854775808})",
       "cannot read number into field Record.id of type int64"},
      {&plain, R"({"id":"1"})",
       "cannot read string into field Record.id of type int64"},
      {&plain, R"({"on":"yes"})",
       "cannot read string into field Record.on of type bool"},
      {&plain, R"({"tags":"a"})",
       "cannot read string into field Record.tags of type []string"},
      {&plain, R"({"tags":["a",2]})",
       "cannot read number into field Record.tags of type string"},
      {&indexed, R"({"tags":["a",2]})",
       "cannot decode number into field Record.tags[1] of type string"},
      {&plain, R"({"inner":[]})",
       "cannot read array into field Record.inner of type object"},
      {&plain, R"({"inner":{"text":{}}})",
       "cannot read object into field Record.inner.text of type string"},
      {&plain, "[1]", "cannot read array into value of type Record"},
      // Reading order decides, not the order of the keys in the text.
      {&plain, R"({"id":"x","name":1})",
       "cannot read number into field Record.name of type string"},
      {&plain, R"({"inner":{"text":1},"tags":[{}]})",
       "cannot read object into field Record.tags of type string"},
  };
  for (const Case& c : cases) {
    Record rec;
    Status st = ReadRecord(*c.wording, c.json, &rec);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().message(), c.want) << c.json;
  }
}

TEST(JSONReaderTest, AbsentKeysAndNullLeaveFieldsAsTheyAre) {
  const JSONWording wording{.verb = "cannot read", .bool_kind = "bool"};
  Record rec;
  rec.name = "kept";
  // A null name and inner keep their values, a null tag reads as empty text, and INT64_MAX itself
  // fits.
  ASSERT_TRUE(ReadRecord(wording,
                         R"({"name":null,"inner":null,"on":true,
                             "tags":[null,"b"],"id":9223372036854775807})",
                         &rec));
  EXPECT_EQ(rec.name, "kept");
  EXPECT_EQ(rec.id, INT64_MAX);
  EXPECT_TRUE(rec.on);
  EXPECT_EQ(rec.tags, (std::vector<std::string>{"", "b"}));
  Record untouched;
  // A null document passes Object without error and nothing is read, so id keeps its default 7.
  ASSERT_TRUE(ReadRecord(wording, "null", &untouched));
  EXPECT_EQ(untouched.id, 7);
}

}  // namespace
}  // namespace base
