// Drives the real Pi agent (the pinned npm package in agent/, on its own Node)
// through pi::RPCClient, with our pr-review.ts extension and the scripted
// model server, the way the review's analysis stage does: an overview, file
// prompts, the cross-file prompt, and the failures a CI run meets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "fakes/fake_model.h"
#include "pi/prompt_templates.h"
#include "pi/rpc_client.h"
#include "pi/tool_events.h"
#include "scm/types.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using fakes::ModelReply;
using fakes::ModelRequest;
using ::testing::HasSubstr;

constexpr char kTool[] = "pr_report_phase_result";
// Generous: Pi's start-up alone takes several seconds on a loaded CI runner.
constexpr auto kTurnTimeout = std::chrono::seconds(60);

// The review process's environment with the agent confined to temporary
// folders: nothing is read from or written to the real home.
std::vector<std::string> AgentEnv(const fs::path& home,
                                  const fs::path& agent_dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.starts_with("HOME=") || entry.starts_with("PI_")) continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("PI_OFFLINE=1");
  env.push_back("PI_CODING_AGENT_DIR=" + agent_dir.string());
  return env;
}

nlohmann::json Finding(const std::string& path, const std::string& title,
                       const std::string& near_text) {
  return {
      {"severity", "medium"},
      {"category", "correctness"},
      {"file_path", path},
      {"title", title},
      {"description", "The new branch returns before the lock is released."},
      {"impact", "A second caller waits forever."},
      {"suggested_fix", "Release the lock on every return path."},
      {"anchor", {{"near_text", near_text}, {"symbol", "fetch"}}},
      {"confidence", "high"},
      {"evidence",
       {{"verified_files", {path}}, {"notes", {"checked both callers"}}}}};
}

std::vector<std::string> DistinctTitles(const pi::PhaseResult& result) {
  std::vector<std::string> titles;
  for (const pi::Finding& f : result.Findings) {
    if (std::find(titles.begin(), titles.end(), f.Title) == titles.end()) {
      titles.push_back(f.Title);
    }
  }
  return titles;
}

class RealAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher starts Pi with the Node.js release installed beside it.
    const fs::path agent = fs::path(ORVIK_SOURCE_DIR) / "agent";
    pi_binary_ = agent / "pi";
    if (!fs::exists(agent / "node_modules/.bin/pi")) {
      GTEST_SKIP() << "the Pi agent is not installed: run `npm ci` in "
                   << agent;
    }
    char tmpl[] = "/tmp/orvik-agent-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    temp_ = tmpl;
    fs::create_directories(temp_ / "home");
  }

  void TearDown() override {
    if (!temp_.empty()) {
      std::error_code ec;
      fs::remove_all(temp_, ec);
    }
  }

  // The settings the review's front end builds, pointed at `model`.
  pi::Config AgentConfig(const fakes::FakeModelServer& model,
                         const nlohmann::json& settings) {
    fakes::AgentFolder folder;
    folder.dir = (temp_ / "agent").string();
    folder.base_url = model.BaseURL();
    folder.settings = settings;
    EXPECT_TRUE(fakes::WriteAgentFolder(folder).has_value());

    pi::Config cfg;
    cfg.BinaryPath = pi_binary_.string();
    cfg.Args = fakes::AgentArgs(
        folder, std::string(ORVIK_SOURCE_DIR) + "/extensions/pr-review.ts");
    cfg.StopTimeout = std::chrono::seconds(5);
    cfg.Env = AgentEnv(temp_ / "home", temp_ / "agent");
    return cfg;
  }

  fs::path pi_binary_;
  fs::path temp_;
};

const scm::Review kReview{.Title = "Add a cache to the fetcher",
                          .State = "open",
                          .Author = "dev",
                          .SourceBranch = "feature/cache",
                          .TargetBranch = "main",
                          .HeadSHA = "0123abcd"};

pi::PromptMessage FilePrompt(const std::string& path, const std::string& diff) {
  auto msg = pi::BuildFileAnalysisPromptSCM(&kReview, 7, path, diff, diff,
                                            {"Check error handling"});
  EXPECT_TRUE(msg.has_value());
  return msg.value_or(pi::PromptMessage{});
}

// One agent for a whole review, as the analysis stage runs it. The model
// answers through the demo's script except where a file calls for a fault.
TEST_F(RealAgentTest, ReviewConversationWithFaults) {
  std::map<std::string, int> attempts;  // by file, on the script's thread
  fakes::FakeModelServer model([&](const ModelRequest& req) -> ModelReply {
    const std::string& prompt = req.last_user_text;
    if (prompt.find("File: src/cache.py") != std::string::npos) {
      // A transient failure first; then a report in two calls, the first
      // marked incomplete so that Pi asks the model again.
      if (req.last_role == "tool") {
        return ModelReply::ToolCall(
            kTool,
            nlohmann::json{
                {"phase", "file_analysis"},
                {"file_path", "src/cache.py"},
                {"findings",
                 {Finding("src/cache.py", "Second part", "self.entries = {}")}},
                {"positive_notes", {"clear names"}},
                {"phase_complete", true}});
      }
      if (attempts["src/cache.py"]++ == 0) return ModelReply::HttpError(503);
      return ModelReply::ToolCall(
          kTool,
          nlohmann::json{{"phase", "file_analysis"},
                         {"file_path", "src/cache.py"},
                         {"findings",
                          {Finding("src/cache.py", "Lock kept on early return",
                                   "return None"),
                           Finding("src/cache.py", "Größe wird nicht geprüft",
                                   "if key in self.entries:")}},
                         {"phase_complete", false}});
    }
    if (prompt.find("File: docs/notes.md") != std::string::npos) {
      return ModelReply::Text("These notes look fine to me.");
    }
    if (prompt.find("File: src/slow.py") != std::string::npos) {
      return ModelReply::Stall();
    }
    return fakes::ReviewScript(req);
  });
  ASSERT_TRUE(model.Start().has_value());

  // Pi's own turn retry on, quick; its client's silent retries off so that
  // the failure shows in the event stream as a failed turn and a retry.
  nlohmann::json settings = {{"retry",
                              {{"enabled", true},
                               {"maxRetries", 2},
                               {"baseDelayMs", 20},
                               {"provider", {{"maxRetries", 0}}}}}};
  pi::RPCClient client(AgentConfig(model, settings));
  base::Context agent_life =
      base::Context::WithCancel(base::Context::Background());
  base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), 4 * kTurnTimeout);
  ASSERT_TRUE(client.Start(agent_life).has_value());
  auto wait = [&]() {
    base::Context turn = base::Context::WithTimeout(ctx, kTurnTimeout);
    return client.WaitForPhaseResultWithProgress(turn, std::chrono::seconds(20),
                                                 nullptr);
  };

  // Overview: answered with text, drained.
  auto overview = pi::BuildMROverviewPromptSCM(&kReview, 7, 0);
  ASSERT_TRUE(overview.has_value());
  ASSERT_TRUE(client.Send(ctx, *overview).has_value());
  ASSERT_TRUE(
      client.DrainUntilAgentEnd(base::Context::WithTimeout(ctx, kTurnTimeout))
          .has_value());

  // File 1: the demo model's single finding, anchored on the first added
  // line (leading blanks dropped, non-ASCII kept).
  ASSERT_TRUE(client
                  .Send(ctx, FilePrompt("src/app.py",
                                        "@@ -1,2 +1,3 @@\n import os\n"
                                        "+    naïve_total = sum(values)\n"
                                        " print(total)\n"))
                  .has_value());
  auto first = wait();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Phase, "file_analysis");
  EXPECT_EQ(first->FilePath, "src/app.py");
  ASSERT_FALSE(first->Findings.empty());
  for (const pi::Finding& f : first->Findings) {
    EXPECT_EQ(f.Severity, "low");
    EXPECT_EQ(f.FilePath, "src/app.py");
    EXPECT_EQ(f.Anchor.NearText, "naïve_total = sum(values)");
    EXPECT_TRUE(f.Anchor.PreferChangedLine);
    EXPECT_LE(f.Title.size(), 90u);
  }
  EXPECT_EQ(DistinctTitles(*first).size(), 1u);

  // File 2: a 503 retried by Pi, then two calls merged in arrival order.
  ASSERT_TRUE(
      client
          .Send(ctx, FilePrompt("src/cache.py",
                                "@@ -3,1 +3,4 @@\n+    if key in "
                                "self.entries:\n+        return None\n"))
          .has_value());
  auto second = wait();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->Phase, "file_analysis");
  EXPECT_THAT(
      DistinctTitles(*second),
      ::testing::ElementsAre("Lock kept on early return",
                             "Größe wird nicht geprüft", "Second part"));
  const pi::Finding& lock = second->Findings.front();
  EXPECT_EQ(lock.Anchor.NearText, "return None");
  EXPECT_EQ(lock.Anchor.Symbol, "fetch");
  EXPECT_EQ(lock.Confidence, "high");
  EXPECT_EQ(lock.Evidence.VerifiedFiles,
            std::vector<std::string>{"src/cache.py"});
  EXPECT_EQ(lock.Evidence.Notes,
            std::vector<std::string>{"checked both callers"});
  EXPECT_THAT(second->PositiveNotes, ::testing::Contains("clear names"));
  EXPECT_EQ(attempts["src/cache.py"], 2);

  // A prompt answered in plain text: the turn ends without a report.
  ASSERT_TRUE(client
                  .Send(ctx, FilePrompt("docs/notes.md",
                                        "@@ -1 +1 @@\n-Old\n+New notes\n"))
                  .has_value());
  auto unanswered = wait();
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().message(),
            "agent ended without reporting phase result through "
            "pr_report_phase_result");

  // Cross-file: an empty report still counts as a result.
  ASSERT_TRUE(client
                  .Send(ctx, pi::BuildCrossFileAnalysisPrompt(
                                 "Perform cross-file impact analysis. Report "
                                 "findings through pr_report_phase_result."))
                  .has_value());
  auto cross = wait();
  ASSERT_TRUE(cross.has_value()) << cross.error().message();
  EXPECT_EQ(cross->Phase, "cross_file_analysis");
  EXPECT_TRUE(cross->Findings.empty());

  // What the model was shown: our tool with its enums, and our guidelines in
  // the system prompt. One request per reporting turn (the tool ends it),
  // plus the 503 and the follow-up asked for by the incomplete report.
  std::vector<ModelRequest> requests = model.Requests();
  ASSERT_EQ(requests.size(), 7u);
  const nlohmann::json& body = requests[1].body;
  EXPECT_EQ(requests[1].tool_names, std::vector<std::string>{kTool});
  const nlohmann::json& params = body["tools"][0]["function"]["parameters"];
  EXPECT_EQ(params["properties"]["phase"]["enum"],
            nlohmann::json(
                {"file_analysis", "cross_file_analysis", "final_analysis"}));
  const nlohmann::json& finding_props =
      params["properties"]["findings"]["items"]["properties"];
  EXPECT_EQ(finding_props["severity"]["enum"].size(), 5u);
  EXPECT_EQ(finding_props["category"]["enum"].size(), 9u);
  EXPECT_EQ(finding_props["title"]["maxLength"], 90);
  EXPECT_THAT(body["messages"][0].value("content", ""),
              HasSubstr("copy anchor.near_text exactly"));

  // The agent dies mid-turn (its life is bound to `agent_life`): the wait
  // ends with the crash error, and Stop still succeeds.
  ASSERT_TRUE(client
                  .Send(ctx, FilePrompt("src/slow.py",
                                        "@@ -1 +1 @@\n+time.sleep(10)\n"))
                  .has_value());
  ASSERT_TRUE(model.WaitForStall(kTurnTimeout));
  agent_life.Cancel();
  auto killed = wait();
  ASSERT_FALSE(killed.has_value());
  EXPECT_TRUE(killed.error().Is(pi::ErrPiCrashed)) << killed.error().message();
  EXPECT_TRUE(client.Stop(base::Context::Background()).has_value());
  model.Stop();
}

}  // namespace
