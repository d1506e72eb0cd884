/*
 * Tests two parts of the GitLab wire layer. The first is the RFC 3339 parser behind the time
 * fields: it must accept the forms the server sends, keep each text's offset, print the text back
 * exactly as it came, and reject near misses. The second is the gitlabMR decoder: its errors must
 * name the field and the expected type, but never repeat the value that failed.
 */
#include "gitlab/wire.h"

#include <gtest/gtest.h>

#include "gitlab/models/time.h"
#include "gitlab/models/types.h"

namespace gitlab {
namespace {

TEST(ParseRFC3339Test, AcceptsServerForms) {
  using std::chrono::milliseconds;
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  // Each case pairs a text with its instant in UTC and its offset in seconds. For example,
  // 11:50:22+03:00 is 08:50:22 UTC with offset 10800, and 00:10:00.5-01:30 is 01:40:00.5 UTC with
  // offset -5400.
  struct Case {
    std::string text;
    std::chrono::sys_time<std::chrono::nanoseconds> utc;
    int offset;
  } cases[] = {
      {"2022-05-13T07:26:38.402Z",
       sys_days(2022y / 5 / 13) + 7h + 26min + 38s + 402ms, 0},
      {"2013-09-30T13:46:01Z", sys_days(2013y / 9 / 30) + 13h + 46min + 1s, 0},
      {"2021-06-01T11:50:22+03:00", sys_days(2021y / 6 / 1) + 8h + 50min + 22s,
       3 * 3600},
      {"2021-06-01T00:10:00.5-01:30",
       sys_days(2021y / 6 / 1) + 1h + 40min + 500ms, -5400},
      {"2024-02-29T23:59:59.123456789Z",
       sys_days(2024y / 2 / 29) + 23h + 59min + 59s + 123456789ns, 0},
  };
  for (const auto& c : cases) {
    auto t = models::ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->UTC, c.utc) << c.text;
    EXPECT_EQ(t->OffsetSeconds, c.offset) << c.text;
    // The round trip expects String() to keep the fraction digits as written (none, one, three or
    // nine) and the zone as written (Z or a numeric offset).
    EXPECT_EQ(t->String(), c.text);
  }
}

TEST(ParseRFC3339Test, RejectsMalformedText) {
  // Each text breaks one rule: empty, date only, a space in place of T, no zone, a dot with no
  // digits, 29 February in a non-leap year, month 13, hour 24, a one-digit offset hour, trailing
  // text, or a two-digit year.
  for (const char* text :
       {"", "2022-05-13", "2022-05-13 07:26:38Z", "2022-05-13T07:26:38",
        "2022-05-13T07:26:38.Z", "2023-02-29T00:00:00Z", "2022-13-01T00:00:00Z",
        "2022-05-13T24:00:00Z", "2022-05-13T07:26:38+3:00",
        "2022-05-13T07:26:38Zjunk", "22-05-13T07:26:38Z"}) {
    EXPECT_FALSE(models::ParseRFC3339(text)) << text;
  }
}

TEST(WireTest, DecodeErrorsNameTheFieldNotTheValue) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Each expected message names the field, or for diff_refs the target type, together with the
  // JSON kind that arrived. None of them contains the input's SECRET text.
  const Case cases[] = {
      {R"({"created_at":"SECRET"})",
       "field gitlabMR.created_at: not an RFC 3339 time"},
      {R"({"id":1.5})",
       "json: cannot unmarshal number into field gitlabMR.id of type int64"},
      {R"({"title":["SECRET"]})",
       "json: cannot unmarshal array into field gitlabMR.title of type string"},
      {R"({"diff_refs":"SECRET"})",
       "json: cannot unmarshal string into value of type gitlabDiffRef"},
  };
  for (const Case& c : cases) {
    gitlabMR mr;
    // Into returns a decoder. Applying it to the parsed document fills mr, or, as in every case
    // here, returns the failure.
    base::Status st = Into(&mr)(nlohmann::json::parse(c.json));
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace gitlab
