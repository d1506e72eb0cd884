// The commit status through the built binary, as the fake servers receive
// it: "pending" on the change's head commit once the review has read the
// change, then the verdict (success, failed per --fail-on, the tool's own
// failure, a stop by SIGTERM) in each provider's words. A status the server
// refuses is a warning and changes nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_forgejo.h"
#include "fake_gitlab.h"
#include "harness.h"
#include "review_run.h"

namespace ci_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using json = nlohmann::json;

const std::string kTestData = ORVIK_E2E_TESTDATA;

// One provider with its sample change: the fake server, the change's URL,
// an agent script with findings for its files and the provider's words.
struct Provider {
  std::string name;
  std::string url;
  std::string sha;
  std::string findingsScript;
  std::string findingsDescription;  // of findingsScript's findings
  std::string nameKey;              // "name" / "context"
  std::string failed, error, canceled;
  fakes::FakeRESTServer* server = nullptr;
  std::function<std::vector<json>()> statuses;
  std::string statusesRoute;  // POST route of the head commit's statuses
};

class StatusTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "gitlab") {
      gitlab_.RequireToken(ReviewRun::kToken);
      gitlab_.ServeMergeRequest("team/api", 5, kTestData + "/gitlab");
      p_ = Provider{
          .name = "gitlab",
          .url = "https://gitlab.example.com/team/api/-/merge_requests/5",
          .sha = "4ead000000000000000000000000000000000005",
          .findingsScript = AgentScript(
              {{AgentFinding("critical", "security", "app/users.py",
                             "SQL built from the user's name", "query =")},
               {AgentFinding("low", "documentation", "docs/install.md",
                             "Installing as root", "as root")}},
              {}),
          .findingsDescription = "2 findings: 1 critical, 1 low",
          .nameKey = "name",
          .failed = "failed",
          .error = "failed",
          .canceled = "canceled",
          .server = &gitlab_,
          .statuses = [this] { return gitlab_.Statuses(); },
          .statusesRoute = gitlab_.StatusesTarget()};
    } else {
      forgejo_.RequireToken(ReviewRun::kToken);
      forgejo_.ServePullRequest(
          fakes::ForgejoPullRequest::LoadDir(kTestData + "/forgejo"));
      p_ =
          Provider{.name = "forgejo",
                   .url = forgejo_.BaseURL() + "/acme/shop/pulls/12",
                   .sha = "c0ffee0000000000000000000000000000000012",
                   .findingsScript = EverySeverityScript(),
                   .findingsDescription =
                       "6 findings: 1 critical, 1 high, 1 medium, 2 low, 1 nit",
                   .nameKey = "context",
                   .failed = "failure",
                   .error = "error",
                   .canceled = "error",
                   .server = &forgejo_,
                   .statuses = [this] { return forgejo_.Statuses(); },
                   .statusesRoute = forgejo_.StatusesPath()};
    }
    run_.Configure(p_.name, p_.server->BaseURL());
    run_.AgentScript(p_.findingsScript);
  }

  // The statuses the server received, as (state, description) pairs; each
  // is checked to carry our label on the change's head commit.
  std::vector<std::pair<std::string, std::string>> Received() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json& s : p_.statuses()) {
      EXPECT_EQ(s.value("sha", ""), p_.sha);
      EXPECT_EQ(s.value(p_.nameKey, ""), "orvik-review") << s.dump();
      out.emplace_back(s.value("state", ""), s.value("description", ""));
    }
    return out;
  }

  // Positions of the requests to the statuses route and of the other POSTs
  // (comments, reviews) among everything the server received.
  void Positions(std::vector<size_t>& statuses, std::vector<size_t>& posts) {
    const auto requests = p_.server->Requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].path == p_.statusesRoute) {
        statuses.push_back(i);
      } else if (requests[i].method != "GET") {
        posts.push_back(i);
      }
    }
  }

  fakes::FakeGitLab gitlab_;
  fakes::FakeForgejo forgejo_;
  Provider p_;
  ReviewRun run_;
};

using States = std::vector<std::pair<std::string, std::string>>;

TEST_P(StatusTest, PendingThenTheVerdictOfTheGate) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    bool failed;  // the verdict is "failed" rather than "success"
  } cases[] = {
      {{"--status"}, 0, false},
      {{"--status", "--fail-on", "critical"}, 3, true},
      {{"--status", "--fail-on", "high"}, 3, true},
      {{"--fail-on", "high"}, 3, false},  // no --status: no status at all
      // Last: what it posts is on the change from then on.
      {{"--status", "--fail-on", "critical", "--post"}, 3, true},
  };
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    p_.server->ClearRequests();
    const size_t before = p_.statuses().size();
    std::vector<std::string> args = {"--pr", p_.url};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::Outcome out = run_.Exec(args);
    EXPECT_EQ(out.exit_code, c.exit_code) << name << "\n" << out.err;
    // The gate's line stays the last one.
    if (c.exit_code == 3) {
      EXPECT_THAT(out.ErrLines().back(), HasSubstr("fail-on ")) << name;
    }
    States got = Received();
    got.erase(got.begin(), got.begin() + static_cast<ptrdiff_t>(before));
    if (std::find(c.args.begin(), c.args.end(), "--status") == c.args.end()) {
      EXPECT_TRUE(got.empty()) << name;
      continue;
    }
    EXPECT_EQ(
        got,
        (States{{"pending", "review in progress"},
                {c.failed ? p_.failed : "success", p_.findingsDescription}}))
        << name;
    // Pending before anything is posted, the verdict after all of it.
    std::vector<size_t> statuses, posts;
    Positions(statuses, posts);
    ASSERT_EQ(statuses.size(), 2u) << name;
    for (size_t post : posts) {
      EXPECT_LT(statuses[0], post) << name;
      EXPECT_GT(statuses[1], post) << name;
    }
    if (std::find(c.args.begin(), c.args.end(), "--post") != c.args.end()) {
      EXPECT_FALSE(posts.empty()) << name;
    }
  }
}

TEST_P(StatusTest, NoFindingsAndALinkToTheJob) {
  run_.AgentScript(AgentScript({{}, {}, {}}, {}));
  e2e::Outcome out =
      run_.Exec({"--pr", p_.url, "--status", "--fail-on", "nit"},
                {"CI_JOB_URL=https://ci.example.com/team/api/-/jobs/77"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(Received(), (States{{"pending", "review in progress"},
                                {"success", "no findings"}}));
  for (const json& s : p_.statuses()) {
    EXPECT_EQ(s.value("target_url", ""),
              "https://ci.example.com/team/api/-/jobs/77");
  }
}

TEST_P(StatusTest, TheToolsOwnFailureIsAnError) {
  // The agent dies at start: the review fails after the change was read.
  run_.AgentScript("@exit 1\n");
  e2e::Outcome out =
      run_.Exec({"--pr", p_.url, "--status", "--fail-on", "high"});
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_THAT(out.ErrLines().back(), HasSubstr("error: review failed: "));
  EXPECT_EQ(Received(), (States{{"pending", "review in progress"},
                                {p_.error, "review failed"}}));
}

TEST_P(StatusTest, AFailureBeforeTheChangeIsReadSetsNoStatus) {
  // The server takes another token: the change cannot even be read, so no
  // commit is known.
  p_.server->RequireToken("another-token");
  e2e::Outcome out = run_.Exec({"--pr", p_.url, "--status"});
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_TRUE(Received().empty());
}

TEST_P(StatusTest, AStopBySigtermTakesThePendingBack) {
  // The agent's wrapper stops the binary (its parent) as the review starts
  // the agent, then stalls.
  const std::string wrapper = run_.dir().WriteFile(
      "pi-wrapper.sh", "#!/bin/sh\nkill -TERM $PPID\nexec \"" +
                           std::string(FAKE_AGENT_PATH) + "\" \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  run_.Configure(p_.name, p_.server->BaseURL(), "", wrapper);
  run_.AgentScript("@stall\n");
  e2e::Outcome out = run_.Exec({"--pr", p_.url, "--status", "--post"});
  EXPECT_EQ(out.exit_code, 143) << out.err;
  EXPECT_EQ(Received(), (States{{"pending", "review in progress"},
                                {p_.canceled, "review stopped"}}));
}

TEST_P(StatusTest, ARefusedStatusIsOnlyAWarning) {
  p_.server->On(
      "POST", p_.statusesRoute,
      fakes::FakeReply{
          403, R"({"message":"403 Forbidden"})", {}, "application/json"});
  const struct {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{"--status"}, 0},
      {{"--status", "--fail-on", "high", "--post"}, 3},
  };
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    std::vector<std::string> args = {"--pr", p_.url};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::Outcome out = run_.Exec(args);
    EXPECT_EQ(out.exit_code, c.exit_code) << name << "\n" << out.err;
    int warnings = 0;
    for (const std::string& m : out.LogMessages()) {
      if (m.starts_with("Warning: cannot set commit status ")) {
        ++warnings;
        EXPECT_THAT(m, HasSubstr(" returned 403")) << m;
        EXPECT_THAT(m, ::testing::Not(HasSubstr(ReviewRun::kToken))) << m;
      }
    }
    EXPECT_EQ(warnings, 2) << name << "\n" << out.err;  // pending and verdict
    for (const std::string& line : out.PlainErrLines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("status"))) << name;
    }
  }
  EXPECT_TRUE(Received().empty());
}

INSTANTIATE_TEST_SUITE_P(Providers, StatusTest,
                         ::testing::Values("gitlab", "forgejo"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ci_test
