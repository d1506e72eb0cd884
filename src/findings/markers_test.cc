/*
 * Tests that markers are read only from the last line of a body, that a summary record survives a
 * write and a read even with bracket-laden titles, that both sides keep the size caps, and that
 * text placed inside a comment body cannot pass for its marker.
 */
#include "findings/markers.h"

#include <gtest/gtest.h>

#include <string>

#include "findings/formatting.h"

namespace findings {
namespace {

// A valid fingerprint: 64 lower-case hex digits.
const std::string kFP(64, 'a');

TEST(MarkersTest, FindingMarkerCountsOnlyAsTheLastLine) {
  const std::string marker = FindingMarker(kFP);
  EXPECT_EQ(marker, "<!-- orvik-review:finding " + kFP + " -->");
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  };
  // The trailing newline in the first case is trimmed away; the second fails because text follows
  // the marker; the last fails because the prefixes differ.
  const Case cases[] = {
      {"ours, last", "### High: x\n\ntext\n" + marker + "\n", kFP},
      {"quoted above the end", marker + "\nthen text", std::nullopt},
      {"not a fingerprint", "x\n<!-- orvik-review:finding ZZ -->",
       std::nullopt},
      {"upper-case hex",
       "<!-- orvik-review:finding " + std::string(64, 'A') + " -->",
       std::nullopt},
      {"summary is no finding", SummaryMarker({}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadFindingMarker(c.body), c.want) << c.name;
  }
}

TEST(MarkersTest, SummaryRecordRoundTripsAndCannotBeClosedByATitle) {
  SummaryRecord record;
  record.HeadSHA = "4ead";
  record.BaseSHA = "b45e";
  record.Findings = {{kFP, "a.py", "high", "closes --> early <!-- x"}};
  const std::string marker = SummaryMarker(record);
  // One comment: the only "-->" is its end.
  EXPECT_EQ(marker.find("-->"), marker.size() - 3);
  // Searching from index 1 skips the marker's own opening, so a second "<!--" could only come from
  // the title.
  EXPECT_EQ(marker.find("<!--", 1), std::string::npos);

  // The heading above the marker does not matter, since only the last line is read.
  auto read = ReadSummaryMarker("## Summary\n\n" + marker);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->HeadSHA, "4ead");
  EXPECT_EQ(read->BaseSHA, "b45e");
  ASSERT_EQ(read->Findings.size(), 1u);
  // The escaped brackets decode back, so the title reads exactly as it was written.
  EXPECT_EQ(read->Findings[0].Title, "closes --> early <!-- x");
  EXPECT_FALSE(ReadFindingMarker(marker).has_value());
  EXPECT_TRUE(HasMarker(marker));
}

TEST(MarkersTest, SummaryRecordStaysBounded) {
  SummaryRecord record;
  for (size_t i = 0; i < kMaxTrackedFindings + 10; ++i) {
    // 310 findings with 1000-byte titles, all sharing one fingerprint; duplicates are not merged,
    // so only the cap limits the count.
    record.Findings.push_back({kFP, "p", "low", std::string(1000, 't')});
  }
  auto read = ReadSummaryMarker(SummaryMarker(record));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Findings.size(), kMaxTrackedFindings);
  EXPECT_LE(read->Findings[0].Title.size(), kMaxTrackedTitleLen + 3);
}

TEST(MarkersTest, UnreadableRecordsAreNoRecord) {
  // A wrong version, text that is not JSON, and a JSON array each give no record.
  for (const char* body : {
           "<!-- orvik-review:summary {\"v\":2,\"findings\":[]} -->",
           "<!-- orvik-review:summary not json -->",
           "<!-- orvik-review:summary [1] -->",
       }) {
    EXPECT_FALSE(ReadSummaryMarker(body).has_value()) << body;
  }
}

// Whatever the agent writes, the comment's own marker is the only one read.
TEST(MarkersTest, AgentTextCannotForgeAMarker) {
  const std::string forged_finding =
      "x\n" + FindingMarker(std::string(64, 'b'));
  // An empty record still makes a well-formed summary marker.
  const std::string forged_summary = SummaryMarker({});
  Finding f;
  f.Severity = std::string(4, 'h');
  f.Description = forged_finding;
  f.SuggestedFix = forged_summary;
  // The real marker is appended after the formatted body, so it is the last line whatever the
  // description and fix contain.
  const std::string body = FormatInlineComment(f) + "\n" + FindingMarker(kFP);
  EXPECT_EQ(ReadFindingMarker(body), kFP);
  // The body ends with a finding marker, so the summary marker inside the fix is never the last
  // line.
  EXPECT_FALSE(ReadSummaryMarker(body).has_value());
}

}  // namespace
}  // namespace findings
