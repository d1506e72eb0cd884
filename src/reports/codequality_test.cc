/*
 * Checks the issue array built from the shared sample findings: which findings become issues, the
 * key order of each issue, the severity mapping, what the fingerprint follows, and the fallback
 * for an empty title.
 */
#include "reports/codequality.h"

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "reports/test_findings.h"

namespace reports {
namespace {

using testing::OnLine;
using testing::SampleFindings;

TEST(CodeQualityTest, OneIssuePerValidatedFindingOnALine) {
  nlohmann::ordered_json report = CodeQualityReport(SampleFindings());
  struct Want {
    const char* description;
    const char* check_name;
    const char* severity;
    const char* path;
    int line;
  };
  const Want want[] = {
      {"Token compared with ==", "security", "blocker", "src/auth.go", 10},
      {"Negative quantity", "correctness", "critical", "src/cart.go", 20},
      {"Unchecked error", "reliability", "major", "lib/a b/ü.py", 30},
      {"No test for refunds", "testing", "minor", "src/cart.go", 40},
      {"Long function", "maintainability", "info", "src/cart.go", 50},
  };
  // Five issues, one per severity. The sample's invalid finding and its validated finding without
  // a line are dropped by PlacedFindings.
  ASSERT_EQ(report.size(), std::size(want)) << report.dump(2);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].description);
    const auto& issue = report[i];
    std::vector<std::string> keys;
    for (const auto& [key, value] : issue.items()) keys.push_back(key);
    // ordered_json keeps insertion order, so this pins the order in which CodeQualityReport
    // assigns the keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"description", "check_name",
                                              "fingerprint", "severity",
                                              "location"}));
    EXPECT_EQ(issue["description"], want[i].description);
    EXPECT_EQ(issue["check_name"], want[i].check_name);
    EXPECT_EQ(issue["severity"], want[i].severity);
    EXPECT_EQ(issue["location"]["path"], want[i].path);
    EXPECT_EQ(issue["location"]["lines"]["begin"], want[i].line);
    // Sha256Hex writes 256 bits as 64 hex digits.
    EXPECT_EQ(issue["fingerprint"].get<std::string>().size(), 64u);
  }
  // An empty list still yields an array, written as "[]" and a newline.
  EXPECT_EQ(base::JSONIndented(CodeQualityReport({})), "[]\n");
}

TEST(CodeQualityTest, FingerprintFollowsTheFindingAndItsPlace) {
  auto fingerprint = [](const findings::Finding& f) {
    return CodeQualityReport({f})[0]["fingerprint"].get<std::string>();
  };
  const findings::Finding base =
      OnLine("high", "correctness", "src/cart.go", 20, "Negative quantity");
  findings::Finding reworded = base;
  reworded.Description = "Said differently on the next run.";
  reworded.Confidence = "medium";
  // A new description and confidence leave the fingerprint unchanged, so a reworded finding keeps
  // its identity across runs.
  EXPECT_EQ(fingerprint(reworded), fingerprint(base));

  findings::Finding moved = base;
  moved.Resolved->NewLine = 21;
  findings::Finding renamed = base;
  renamed.Resolved->NewPath = "src/basket.go";
  findings::Finding other = base;
  other.Title = "Quantity overflow";
  // Line, new path and title each reach the hash, so changing any one of them alone must give a
  // different value.
  for (const auto* changed : {&moved, &renamed, &other}) {
    EXPECT_NE(fingerprint(*changed), fingerprint(base));
  }
}

TEST(CodeQualityTest, AnEmptyTitleFallsBackToTheDescription) {
  // With an empty title, the issue's description comes from the finding's description.
  findings::Finding f = OnLine("low", "testing", "a.go", 3, "");
  EXPECT_EQ(CodeQualityReport({f})[0]["description"], f.Description);
}

}  // namespace
}  // namespace reports
