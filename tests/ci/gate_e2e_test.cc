// The severity gate through the built binary: exit 3 and a last line that
// names the findings when validated findings at or above the threshold
// remain, exit 1 for the tool's own failures, exit 2 for a bad flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_forgejo.h"
#include "harness.h"
#include "review_run.h"

namespace ci_test {
namespace {

using ::testing::HasSubstr;

// Root of the end-to-end test data, fixed at build time; SetUp loads the pull request that the
// fake server serves from its forgejo subfolder.
const std::string kTestData = ORVIK_E2E_TESTDATA;

class GateTest : public ::testing::Test {
 protected:
  // The fake server answers only requests that carry ReviewRun's token, which Exec passes as
  // SCM_TOKEN. Every test starts from the every-severity script, and a test may replace it before
  // its next Exec.
  void SetUp() override {
    server_.RequireToken(ReviewRun::kToken);
    server_.ServePullRequest(
        fakes::ForgejoPullRequest::LoadDir(kTestData + "/forgejo"));
    run_.AgentScript(EverySeverityScript());
    url_ = server_.BaseURL() + "/acme/shop/pulls/12";
  }

  fakes::FakeForgejo server_;
  ReviewRun run_;
  std::string url_;
};

// Validated: 1 critical, 1 high, 1 medium, 2 low (one without a line),
// 1 nit; the "High" one is invalid and never counts.
TEST_F(GateTest, ExitStatusForEachThreshold) {
  // One row per run: extra flags, an optional fail_on for the config file, the expected exit
  // status and the expected last line of standard error. For example, at high the count is 1
  // critical + 1 high = 2, and at low it is 1 + 1 + 1 + 2 = 5, because the invalid "High" finding
  // is never counted.
  const struct {
    std::vector<std::string> args;
    std::string config;  // [review] fail_on, when not empty
    int exit_code;
    std::string last_line;  // of standard error, when the gate fails
  } cases[] = {
      {{}, "", 0, ""},
      {{"--fail-on", "none"}, "", 0, ""},
      {{"--fail-on", "critical"},
       "",
       3,
       "fail-on critical: 1 finding at or above critical (1 critical)"},
      {{"--fail-on", "high"},
       "",
       3,
       "fail-on high: 2 findings at or above high (1 critical, 1 high)"},
      {{"--fail-on=Medium"},
       "",
       3,
       "fail-on medium: 3 findings at or above medium (1 critical, 1 high, 1 "
       "medium)"},
      {{"--fail-on", "low"},
       "",
       3,
       "fail-on low: 5 findings at or above low (1 critical, 1 high, 1 "
       "medium, 2 low)"},
      {{"--fail-on", "nit"},
       "",
       3,
       "fail-on nit: 6 findings at or above nit (1 critical, 1 high, 1 "
       "medium, 2 low, 1 nit)"},
      {{},
       "critical",
       3,
       "fail-on critical: 1 finding at or above critical (1 critical)"},
      {{"--fail-on", "none"}, "critical", 0, ""},  // the flag wins
  };
  // Each row rewrites orvik.toml through Configure, so a fail_on from an earlier row cannot carry
  // over into a row without one.
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args) + " " + c.config;
    run_.Configure(
        "forgejo", server_.BaseURL(),
        c.config.empty() ? "" : "\n[review]\nfail_on = \"" + c.config + "\"\n");
    std::vector<std::string> args = {"--pr", url_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::Outcome out = run_.Exec(args);
    EXPECT_EQ(out.exit_code, c.exit_code) << name << "\n" << out.err;
    std::vector<std::string> lines = out.ErrLines();
    // Every run, including one that passes the gate, must write at least one line to standard
    // error.
    ASSERT_FALSE(lines.empty()) << name;
    if (c.exit_code == 3) {
      EXPECT_EQ(lines.back(), c.last_line) << name;
      // A failed gate still prints the report on standard output; the title of the critical
      // finding shows it is there.
      EXPECT_THAT(out.out, HasSubstr("Negative total")) << "report printed";
    } else {
      // When the gate passes or is off, no fail-on summary may be the last line.
      EXPECT_THAT(lines.back(), ::testing::Not(HasSubstr("fail-on"))) << name;
    }
  }
}

// The first run passes even with --post: "High" is invalid and "low" is below high, so nothing
// counts.
TEST_F(GateTest, PostsFirstAndInvalidFindingsNeverCount) {
  run_.Configure("forgejo", server_.BaseURL());
  run_.AgentScript(AgentScript(
      {{AgentFinding("High", "correctness", "src/cart.go",
                     "Capitalised severity", "return -1"),
        AgentFinding("low", "testing", "src/cart.go", "Untested", "return -1")},
       {},
       {}},
      {}));
  e2e::Outcome out = run_.Exec({"--pr", url_, "--fail-on", "high", "--post"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_THAT(
      out.LogMessages(),
      ::testing::Contains("Severity gate passed: no finding at or above high"));

  // Exit 3 only after everything was posted.
  run_.AgentScript(EverySeverityScript());
  // Same server, so the second run edits the summary posted by the first. The 5 inline findings
  // are the 6 validated ones less the low finding that has no line.
  out = run_.Exec({"--pr", url_, "--fail-on", "high", "--post"});
  EXPECT_EQ(out.exit_code, 3) << out.err;
  // One summary, edited in place by the second run.
  EXPECT_EQ(server_.PostedComments().size(), 1u);
  // A PATCH as the last request shows that the gate's exit 3 came after posting was done.
  EXPECT_EQ(server_.Requests().back().method, "PATCH");
  EXPECT_THAT(out.out, HasSubstr("Posted 5 inline findings"));
}

// The same kind of bad value fails differently by source: as a flag it is a usage error (exit 2),
// and from the config file it is a tool failure (exit 1).
TEST_F(GateTest, ABadThresholdFailsBeforeAnyRequest) {
  run_.Configure("forgejo", server_.BaseURL());
  e2e::Outcome out = run_.Exec({"--pr", url_, "--fail-on", "severe"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_THAT(out.err,
              HasSubstr("invalid value for flag -fail-on: unknown severity "
                        "\"severe\": want critical, high, medium, low, nit or "
                        "none\nUsage of "));

  run_.Configure("forgejo", server_.BaseURL(),
                 "\n[review]\nfail_on = \"blocker\"\n");
  out = run_.Exec({"--pr", url_});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.PlainErrLines(),
              ::testing::ElementsAre(
                  "error: review.fail_on: unknown severity \"blocker\": want "
                  "critical, high, medium, low, nit or none"));
  // The fake server records requests across both runs, so an empty list proves that neither run
  // reached it.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace ci_test
