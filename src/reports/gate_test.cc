/*
 * Checks the severity counts and every accepted threshold against the shared sample findings, and
 * the exact error text for refused words.
 */
#include "reports/gate.h"

#include <gtest/gtest.h>

#include "reports/test_findings.h"

namespace reports {
namespace {

// The sample holds one validated finding of every severity on a line, an
// invalid "High" one and a validated high one without a line.
TEST(GateTest, EachThresholdCountsTheValidatedFindingsAtOrAboveIt) {
  const SeverityCounts counts = CountValidated(testing::SampleFindings());
  // Six, not eight. The invalid "High" finding is skipped, while the validated high finding
  // without a line is counted, which gives high its 2.
  EXPECT_EQ(counts.Describe(),
            "6 findings: 1 critical, 2 high, 1 medium, "
            "1 low, 1 nit");
  const struct {
    const char* threshold;
    const char* reached;
  } cases[] = {
      {"none", "no findings"},
      {"critical", "1 finding: 1 critical"},
      {"high", "3 findings: 1 critical, 2 high"},
      {" Medium\t", "4 findings: 1 critical, 2 high, 1 medium"},
      {"LOW", "5 findings: 1 critical, 2 high, 1 medium, 1 low"},
      {"nit", "6 findings: 1 critical, 2 high, 1 medium, 1 low, 1 nit"},
  };
  for (const auto& c : cases) {
    auto gate = FailOn::Parse(c.threshold);
    ASSERT_TRUE(gate.has_value()) << c.threshold;
    // Each threshold keeps the counts from critical down to itself, so the totals grow 0, 1, 3, 4,
    // 5, 6.
    EXPECT_EQ(gate->Reached(counts).Describe(), c.reached) << c.threshold;
  }
  EXPECT_FALSE(FailOn::Parse("none")->enabled());
  EXPECT_EQ(FailOn::Parse(" LOW ")->name(), "low");
}

TEST(GateTest, AnUnknownThresholdIsRefused) {
  // An empty word, an unknown word and a list are refused. "info" and "blocker" are output words
  // of the code-quality mapping and are not accepted as thresholds.
  for (const char* bad : {"", "severe", "info", "high,low", "blocker"}) {
    auto gate = FailOn::Parse(bad);
    ASSERT_FALSE(gate.has_value()) << bad;
    EXPECT_EQ(gate.error().message(),
              "unknown severity \"" + std::string(bad) +
                  "\": want critical, high, medium, low, nit or none");
  }
}

}  // namespace
}  // namespace reports
