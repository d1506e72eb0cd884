// The CI-facing outputs of the binary: the Code Quality and SARIF files of a
// review with findings of every severity, checked against their schemas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_forgejo.h"
#include "harness.h"
#include "review_run.h"

namespace ci_test {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Root of the end-to-end test data, fixed at build time; SetUp loads the served pull request from
// its forgejo subfolder.
const std::string kTestData = ORVIK_E2E_TESTDATA;

class ReportsTest : public ::testing::Test {
 protected:
  // Both tests share one configuration and the every-severity script, so their reports describe
  // the same findings.
  void SetUp() override {
    server_.RequireToken(ReviewRun::kToken);
    server_.ServePullRequest(
        fakes::ForgejoPullRequest::LoadDir(kTestData + "/forgejo"));
    run_.Configure("forgejo", server_.BaseURL());
    run_.AgentScript(EverySeverityScript());
    url_ = server_.BaseURL() + "/acme/shop/pulls/12";
  }

  // Runs the checker over the files; its output when it finds problems.
  e2e::Outcome Validate(const std::vector<std::string>& args) {
    e2e::Invocation inv;
    // The checker script is run by the Python interpreter named at build time, followed by the
    // caller's pairs of report flag and file.
    inv.args = {std::string(ORVIK_CI_TESTS) + "/validate_reports.py"};
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    inv.env = e2e::BaseEnv();
    // Run in the review's working folder, so the relative report paths resolve to the files the
    // binary wrote.
    inv.cwd = run_.dir().path();
    return e2e::RunBinary(ORVIK_PYTHON3, inv);
  }

  fakes::FakeForgejo server_;
  ReviewRun run_;
  std::string url_;
};

TEST_F(ReportsTest, BothReportsListTheValidatedFindingsOnALine) {
  e2e::Outcome out = run_.Exec({"--pr", url_, "--codequality", "gl-cq.json",
                                "--sarif", "out/review.sarif"});
  // The SARIF path's folder is missing, so the run fails with exit 1, and the next checks show
  // this is detected before the server is contacted.
  ASSERT_EQ(out.exit_code, 1) << out.err;  // out/ does not exist yet
  EXPECT_THAT(out.PlainErrLines(),
              ::testing::ElementsAre("error: write SARIF report: create "
                                     "out/review.sarif: no such file or "
                                     "directory"));
  EXPECT_TRUE(server_.Requests().empty()) << "checked before any request";

  run_.dir().MakeDir("out");
  out = run_.Exec({"--pr", url_, "--codequality", "gl-cq.json", "--sarif",
                   "out/review.sarif"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // 7 scripted findings, less the invalid "High" and the one anchored on text that matches no
  // line, give 5 in each report.
  EXPECT_THAT(out.LogMessages(),
              ::testing::IsSupersetOf(
                  {"Code Quality report: 5 findings written to gl-cq.json",
                   "SARIF report: 5 findings written to out/review.sarif"}));

  const std::string cq_text = run_.dir().ReadFile("gl-cq.json");
  json cq = json::parse(cq_text);
  // Review order; the invalid finding and the one without a line are left
  // out.
  std::vector<std::string> got;
  // Each issue is flattened into one string of severity, path:line, check name and description, so
  // a single ElementsAre checks order and mapping together.
  for (const json& issue : cq) {
    got.push_back(
        issue["severity"].get<std::string>() + " " +
        issue["location"]["path"].get<std::string>() + ":" +
        std::to_string(issue["location"]["lines"]["begin"].get<int>()) + " " +
        issue["check_name"].get<std::string>() + " " +
        issue["description"].get<std::string>());
  }
  // The severities are mapped for Code Quality: critical→blocker, high→critical, medium→major,
  // low→minor, nit→info.
  EXPECT_THAT(got, ::testing::ElementsAre(
                       "blocker src/cart.go:8 security Negative total lets "
                       "checkout pay nothing",
                       "critical src/cart.go:6 correctness Price times "
                       "quantity can overflow",
                       "info src/cart.go:7 maintainability Magic value for "
                       "errors",
                       "major deploy/run.sh:3 security Unquoted variable in "
                       "rm -rf",
                       "minor src/cart.go:6 testing No test covers negative "
                       "quantities"));

  json sarif = json::parse(run_.dir().ReadFile("out/review.sarif"));
  const json& results = sarif["runs"][0]["results"];
  ASSERT_EQ(results.size(), 5u);
  std::vector<std::string> levels;
  // SARIF levels: critical and high become error, medium becomes warning, and nit and low become
  // note.
  for (const json& r : results) levels.push_back(r["level"]);
  EXPECT_THAT(levels, ::testing::ElementsAre("error", "error", "note",
                                             "warning", "note"));
  // results[1] is the high finding. The fenced Go block in its suggested fix becomes the inserted
  // text of a SARIF fix, with the fence lines removed and the trailing newline kept.
  EXPECT_EQ(results[1]["fixes"][0]["artifactChanges"][0]["replacements"][0]
                   ["insertedContent"]["text"],
            "sum += int64(it.Price) * int64(it.Qty)\n");

  e2e::Outcome valid =
      Validate({"--codequality", "gl-cq.json", "--sarif", "out/review.sarif"});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;

  // The same files again: the fingerprints hold from run to run.
  ASSERT_EQ(run_.Exec({"--pr", url_, "--codequality", "gl-cq.json"}).exit_code,
            0);
  // The whole file is compared, not only the fingerprints, so a rerun that writes only Code
  // Quality must reproduce it byte for byte.
  EXPECT_EQ(run_.dir().ReadFile("gl-cq.json"), cq_text);
}

// The checker must catch what GitLab or a SARIF reader would reject;
// otherwise the test above proves nothing.
TEST_F(ReportsTest, TheCheckerRejectsBrokenReports) {
  ASSERT_EQ(run_.Exec({"--pr", url_, "--codequality", "cq.json", "--sarif",
                       "r.sarif"})
                .exit_code,
            0);
  const json cq = json::parse(run_.dir().ReadFile("cq.json"));
  const json sarif = json::parse(run_.dir().ReadFile("r.sarif"));
  struct Case {
    const char* name;
    std::string file;
    std::string text;
  };
  // Each helper edits a copy of the parsed report and serialises it, so every case breaks exactly
  // one rule of an otherwise valid file.
  auto cqWith = [&](auto change) {
    json doc = cq;
    change(doc);
    return doc.dump();
  };
  auto sarifWith = [&](auto change) {
    json doc = sarif;
    change(doc);
    return doc.dump();
  };
  // Each case comes from the valid reports written by the run above, with one rule broken, or from
  // a wrapper or shape the formats reject.
  const Case cases[] = {
      {"byte order mark", "cq", "\xEF\xBB\xBF" + cq.dump()},
      {"GitLab has no high", "cq",
       cqWith([](json& d) { d[0]["severity"] = "high"; })},
      {"repeated fingerprint", "cq",
       cqWith([](json& d) { d[1]["fingerprint"] = d[0]["fingerprint"]; })},
      {"no line", "cq",
       cqWith([](json& d) { d[2]["location"].erase("lines"); })},
      {"absolute path", "cq",
       cqWith([](json& d) { d[0]["location"]["path"] = "/src/cart.go"; })},
      {"object, not array", "cq", cq[0].dump()},
      {"SARIF 2.0", "sarif", sarifWith([](json& d) { d["version"] = "2.0"; })},
      {"unknown level", "sarif", sarifWith([](json& d) {
         d["runs"][0]["results"][0]["level"] = "fatal";
       })},
      {"line 0", "sarif", sarifWith([](json& d) {
         d["runs"][0]["results"][0]["locations"][0]["physicalLocation"]
          ["region"]["startLine"] = 0;
       })},
      {"message without text", "sarif", sarifWith([](json& d) {
         d["runs"][0]["results"][0]["message"] = json::object();
       })},
  };
  // One checker run over all of them: each must be named in a problem.
  std::vector<std::string> args;
  // Files are named broken-0, broken-1 and so on, in case order, and each is passed with the flag
  // for its format.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "broken-" + std::to_string(i);
    run_.dir().WriteFile(name, cases[i].text);
    args.push_back(cases[i].file == "cq" ? "--codequality" : "--sarif");
    args.push_back(name);
  }
  e2e::Outcome out = Validate(args);
  // Exit 1 is the checker's result when it reports any problem.
  EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "broken-" + std::to_string(i);
    // The name must start a line and be followed directly by ':' or '[', so the check only matches
    // a problem line the checker attributes to that file.
    EXPECT_THAT(out.out, ::testing::ContainsRegex("(^|\n)" + name + "[:[]"))
        << cases[i].name;
  }
}

}  // namespace
}  // namespace ci_test
