/*
 * Checks the SARIF helpers one by one, then the whole log built from the shared sample findings:
 * levels, path encoding, code extraction from fix text, rule indexing, result order, fingerprints
 * and how a fix with code differs from prose.
 */
#include "reports/sarif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reports/test_findings.h"

namespace reports {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SarifTest, LevelsAndURIs) {
  // Matching is exact, so "High" falls through to "note".
  const std::pair<const char*, const char*> levels[] = {
      {"critical", "error"}, {"high", "error"}, {"medium", "warning"},
      {"low", "note"},       {"nit", "note"},   {"High", "note"}};
  for (const auto& [severity, level] : levels) {
    EXPECT_EQ(SarifLevel(severity), level) << severity;
  }
  // Spaces, non-ASCII bytes, ":", "#", "?", "%", "[" and "]" are encoded, while "'", "(", ")" and
  // "+" pass unchanged.
  const std::pair<const char*, const char*> uris[] = {
      {"src/main.go", "src/main.go"},
      {"lib/a b/ü.py", "lib/a%20b/%C3%BC.py"},
      {"c:/x#y?z%", "c%3A/x%23y%3Fz%25"},
      {"it's (1)+[2].md", "it's%20(1)+%5B2%5D.md"},
  };
  for (const auto& [path, uri] : uris) EXPECT_EQ(SarifURI(path), uri) << path;
}

TEST(SarifTest, FixCodeComesFromTheFirstFencedBlock) {
  struct Case {
    const char* fix;
    std::optional<FixCode> want;
  };
  // In the fourth case, indented fences open and close the first block, and the second block
  // becomes prose. The last three cases give no code: the block is unclosed, blank, or not at a
  // line start.
  const Case cases[] = {
      {"Check the quantity first.", std::nullopt},
      {"Use:\n```go\nx := y\n```\nthen test it.",
       FixCode{"x := y\n", "Use:\n\nthen test it."}},
      {"~~~\na\n  b\n~~~", FixCode{"a\n  b\n", ""}},
      {"  ```py\nf()\n  ```\n```\nsecond\n```",
       FixCode{"f()\n", "```\nsecond\n```"}},
      {"```\nnever closed\n", std::nullopt},
      {"```\n  \n```", std::nullopt},
      {"inline ```code``` only", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fix);
    std::optional<FixCode> got = ExtractFixCode(c.fix);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->code, c.want->code);
      EXPECT_EQ(got->prose, c.want->prose);
    }
  }
}

TEST(SarifTest, OneRunWithARulePerCategoryAndAResultPerPlacedFinding) {
  nlohmann::ordered_json log = SarifReport(testing::SampleFindings(), "1.2.3");
  EXPECT_EQ(log["version"], "2.1.0");
  ASSERT_EQ(log["runs"].size(), 1u);
  const auto& run = log["runs"][0];
  const auto& driver = run["tool"]["driver"];
  EXPECT_EQ(driver["name"], "orvik-review-agent");
  EXPECT_EQ(driver["version"], "1.2.3");
  // Nine rules whatever the findings, since the driver lists the whole category table.
  ASSERT_EQ(driver["rules"].size(), 9u);

  const auto& results = run["results"];
  // The same five placed findings as the code-quality report, in the same order. Critical and high
  // both map to "error", and low and nit both map to "note".
  const std::pair<const char*, int> want[] = {{"error", 10},
                                              {"error", 20},
                                              {"warning", 30},
                                              {"note", 40},
                                              {"note", 50}};
  ASSERT_EQ(results.size(), std::size(want)) << log.dump(2);
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    SCOPED_TRACE(r.dump());
    // ruleIndex must point at the rule whose id equals the result's ruleId.
    EXPECT_EQ(driver["rules"][r["ruleIndex"].get<size_t>()]["id"], r["ruleId"]);
    EXPECT_EQ(r["level"], want[i].first);
    const auto& loc = r["locations"][0]["physicalLocation"];
    EXPECT_EQ(loc["region"]["startLine"], want[i].second);
    const std::string text = r["message"]["text"];
    // Title and impact both appear in the message; these prefixes come from the sample's texts.
    EXPECT_THAT(text, HasSubstr("What is wrong with "));
    EXPECT_THAT(text, HasSubstr("\n\nImpact: Why "));
    EXPECT_EQ(
        r["partialFingerprints"]["orvikFinding/v1"].get<std::string>().size(),
        64u);
  }
  // The third result shows the percent-encoding reaching the artifact URI.
  EXPECT_EQ(
      results[2]["locations"][0]["physicalLocation"]["artifactLocation"]["uri"],
      "lib/a%20b/%C3%BC.py");

  // Only the fix with code becomes a fix, replacing the finding's line;
  // prose stays in the message.
  EXPECT_THAT(results[0]["message"]["text"].get<std::string>(),
              HasSubstr("\n\nSuggested fix: Change it."));
  // A prose-only fix adds no "fixes" member.
  EXPECT_FALSE(results[0].contains("fixes"));
  const auto& high = results[1];
  EXPECT_THAT(high["message"]["text"].get<std::string>(),
              Not(HasSubstr("Suggested fix")));
  ASSERT_EQ(high["fixes"].size(), 1u);
  const auto& fix = high["fixes"][0];
  // The prose around the code block; with no prose, the description would be "Suggested fix".
  EXPECT_EQ(fix["description"]["text"], "Reject negative quantities:");
  const auto& change = fix["artifactChanges"][0];
  EXPECT_EQ(change["artifactLocation"]["uri"], "src/cart.go");
  // The replacement deletes exactly the finding's line, 20.
  EXPECT_EQ(change["replacements"][0]["deletedRegion"]["startLine"], 20);
  // The inserted code keeps its tabs and final newline.
  EXPECT_EQ(change["replacements"][0]["insertedContent"]["text"],
            "if it.Qty < 0 {\n\treturn ErrQty\n}\n");
}

}  // namespace
}  // namespace reports
