#include "review/reviewer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace review {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

class FakeClient : public scm::Client {
 public:
  std::shared_ptr<scm::Review> review =
      std::make_shared<scm::Review>(scm::Review{.Title = "Add store",
                                                .State = "opened",
                                                .Author = "alice",
                                                .SourceBranch = "feature",
                                                .TargetBranch = "main",
                                                .HeadSHA = "abc123"});
  std::vector<scm::Change> changes;
  std::vector<scm::Comment> comments;
  std::optional<base::Error> reviewErr, changesErr, commentsErr;
  std::vector<std::string> calls;

  void Close() override {}
  base::Result<std::shared_ptr<scm::Review>> GetReview(
      const base::Context&, scm::ReviewRef) override {
    calls.push_back("GetReview");
    if (reviewErr) return base::Fail(*reviewErr);
    return review;
  }
  base::Result<std::vector<scm::Change>> ListChanges(
      const base::Context&, const scm::ReviewRef&) override {
    calls.push_back("ListChanges");
    if (changesErr) return base::Fail(*changesErr);
    return changes;
  }
  base::Result<std::vector<scm::Comment>> ListReviewComments(
      const base::Context&, const scm::ReviewRef&) override {
    calls.push_back("ListReviewComments");
    if (commentsErr) return base::Fail(*commentsErr);
    return comments;
  }
};

// The scripted fake agent: block n of the script answers the n-th prompt
// line, and every prompt line is logged.
class ScriptedAgent {
 public:
  ScriptedAgent() {
    char tmpl[] = "/tmp/review_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~ScriptedAgent() { std::filesystem::remove_all(dir_); }

  // Appends the answer to the next prompt; `extra` directives (such as
  // "@exit 0" or "@stall") follow the lines.
  void Turn(const std::vector<std::string>& lines,
            const std::string& extra = "") {
    script_ += "@prompt\n";
    for (const std::string& line : lines) script_ += line + "\n";
    if (!extra.empty()) script_ += extra + "\n";
  }

  pi::Config Config() const {
    std::ofstream(dir_ / "agent.script") << script_;
    pi::Config cfg;
    cfg.BinaryPath = FAKE_AGENT_PATH;
    cfg.Args = {"--mode", "rpc"};
    cfg.StopTimeout = std::chrono::seconds(2);
    cfg.Env = std::vector<std::string>{
        "FAKE_AGENT_SCRIPT=" + (dir_ / "agent.script").string(),
        "FAKE_AGENT_LOG=" + (dir_ / "prompts.log").string()};
    return cfg;
  }

  std::vector<json> Prompts() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "prompts.log");
    for (std::string line; std::getline(in, line);) {
      out.push_back(json::parse(line));
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string script_;
};

const char kAgentEnd[] = R"({"type":"agent_end","messages":[]})";

json finding(const std::string& path, const std::string& title,
             const std::string& nearText,
             const std::string& severity = "high") {
  return {{"severity", severity},
          {"category", "correctness"},
          {"file_path", path},
          {"title", title},
          {"description", "Explains the problem."},
          {"impact", "Breaks things."},
          {"suggested_fix", "Fix it."},
          {"anchor", {{"near_text", nearText}}},
          {"confidence", "high"}};
}

// The tool call the way the real agent announces its execution.
std::string report(const std::string& id, const std::string& phase,
                   const std::vector<json>& findings) {
  return json{{"type", "tool_execution_start"},
              {"toolCallId", id},
              {"toolName", "pr_report_phase_result"},
              {"args", {{"phase", phase}, {"findings", findings}}}}
      .dump();
}

scm::ReviewRef Ref() {
  scm::ReviewRef ref;
  ref.Provider = "gitlab";
  ref.Host = "git.example.com";
  ref.ProjectID = "g/p";
  ref.Number = 42;
  ref.URL = "https://git.example.com/g/p/-/merge_requests/42";
  return ref;
}

const char kGoDiff[] =
    "@@ -1,2 +1,3 @@\n package a\n+\tm[k] = v\n func f() {}\n";
const char kShDiff[] = "@@ -0,0 +1,2 @@\n+#!/bin/sh\n+rm -rf $DIR/\n";

TEST(ReviewerTest, RunsAllStagesAndKeepsWhatDeduplicationLeaves) {
  FakeClient client;
  client.changes = {{"src/a.go", "src/a.go", kGoDiff},
                    {"docs/empty.md", "docs/empty.md", ""},
                    {"scripts/run.sh", "", kShDiff}};
  client.comments = {{7, "Earlier run: **Unquoted variable in rm**", "bot"}};

  ScriptedAgent agent;
  agent.Turn({R"({"type":"agent_start"})", "not json", kAgentEnd});
  agent.Turn({report("c1", "file_analysis",
                     {finding("src/a.go", "Write to nil map", "m[k] = v"),
                      finding("src/a.go", "Bad severity", "m[k]", "High ")}),
              kAgentEnd});
  agent.Turn(
      {report("c2", "file_analysis",
              {finding("scripts/run.sh", "Unquoted variable in rm", "rm -rf"),
               finding("docs/empty.md", "Docs lag behind", "x")}),
       kAgentEnd});
  // The cross-file step repeats the first finding word for word.
  agent.Turn({report("c3", "cross_file_analysis",
                     {finding("src/a.go", "Write to nil map", "m[k] = v")}),
              kAgentEnd});

  base::LogCapture capture;
  PRReviewer reviewer = New(client, agent.Config());
  base::Result<ReviewResult> result =
      reviewer.Review(base::Context::Background(), Ref());
  ASSERT_TRUE(result.has_value()) << result.error().message();

  EXPECT_THAT(
      capture.Lines(),
      ElementsAre(
          "[1/6] Bootstrapping: fetching MR metadata, diffs, and comments...",
          "[1/6] Bootstrap complete: \"Add store\" by alice, 3 changed files, "
          "1 existing comments",
          "[2/6] Parsing diffs...",
          "[2/6] Diff parsing complete: 2 file diffs, 2 files in line map",
          "[3/6] Starting LLM analysis...", "  Starting Pi subprocess...",
          "  Pi subprocess started", "  Sending MR overview to LLM...",
          "  MR overview sent", "  Analyzing file 1/3: src/a.go",
          "  Found 2 findings in src/a.go",
          "  Analyzing file 2/3: scripts/run.sh",
          "  Found 2 findings in scripts/run.sh",
          "  Running cross-file analysis...",
          "  Cross-file analysis complete: 1 findings",
          "[3/6] LLM analysis complete: 4 per-file findings, 1 cross-file "
          "findings, 0 errors",
          "[4/6] Validating findings...",
          "[4/6] Validation complete: 4 valid findings",
          "[5/6] Resolving anchors...",
          "[5/6] Anchor resolution complete: 4 anchored findings",
          "[6/6] Deduplicating findings...",
          "  [dedup] Exact match:\n        #4: \"Write to nil map\"\n        "
          "#0: \"Write to nil map\"",
          "[6/6] Deduplication complete: 3 final findings"));

  EXPECT_EQ(reviewer.state(), StateDone);
  EXPECT_EQ(client.calls, (std::vector<std::string>{"GetReview", "ListChanges",
                                                    "ListReviewComments"}));

  const ReviewResult& r = *result;
  EXPECT_EQ(r.Review, client.review);
  EXPECT_FALSE(r.FileErrors.has_value());
  ASSERT_EQ(r.Findings.size(), 3u);
  EXPECT_EQ(r.Findings[0].Title, "Write to nil map");
  EXPECT_EQ(r.Findings[0].Status, "validated");
  ASSERT_TRUE(r.Findings[0].Resolved.has_value());
  EXPECT_EQ(r.Findings[0].Resolved->NewLine, 2);
  EXPECT_EQ(r.Findings[1].Status, "invalid");
  EXPECT_EQ(r.Findings[1].InvalidReason, "invalid severity \"High \"");
  // Validation knows the file without a diff; anchoring finds no diff for it.
  EXPECT_EQ(r.Findings[2].FilePath, "docs/empty.md");
  EXPECT_EQ(r.Findings[2].Status, "validated");
  EXPECT_EQ(r.Findings[2].Resolved->Reason,
            "no diff found for \"docs/empty.md\"");

  // Overview, the two files with a diff in change order, then cross-file.
  std::vector<json> prompts = agent.Prompts();
  ASSERT_EQ(prompts.size(), 4u);
  for (const json& p : prompts) {
    EXPECT_EQ(p.size(), 2u);
    EXPECT_EQ(p["type"], "prompt");
  }
  EXPECT_THAT(prompts[0]["message"].get<std::string>(),
              StartsWith("You are reviewing pull/merge request #42 (MR !42)."));
  EXPECT_THAT(prompts[0]["message"].get<std::string>(),
              HasSubstr("\nExisting comments: 1\n"));
  std::string filePrompt = prompts[2]["message"];
  EXPECT_THAT(filePrompt, HasSubstr("File: scripts/run.sh\n"));
  EXPECT_THAT(filePrompt, HasSubstr("Full file content at MR head:\n" +
                                    std::string(kShDiff)));
  EXPECT_THAT(filePrompt, HasSubstr("- Variables are quoted\n"));
  EXPECT_THAT(prompts[1]["message"].get<std::string>(),
              HasSubstr("- Tests cover new behavior\n"));
  EXPECT_EQ(prompts[3]["message"], kCrossFileInstruction);
}

TEST(ReviewerTest, FailedFilesBecomeFileErrorsAndTheReviewGoesOn) {
  FakeClient client;
  client.changes = {{"a.go", "a.go", kGoDiff},
                    {"b.go", "b.go", kGoDiff},
                    {"c.go", "c.go", kGoDiff}};
  ScriptedAgent agent;
  agent.Turn({kAgentEnd});
  // a.go: the turn ends without the tool; a call of another tool and a
  // result with an unknown phase do not count.
  agent.Turn(
      {R"({"type":"tool_execution_start","toolCallId":"x","toolName":"read","args":{}})",
       report("c0", "bogus_phase", {}), kAgentEnd});
  // b.go: an empty result is a success with no findings.
  agent.Turn({report("c1", "file_analysis", {}), kAgentEnd});
  // c.go: a finding, then the agent dies before ending its turn.
  agent.Turn({report("c2", "file_analysis", {finding("c.go", "T", "v")})},
             "@exit 0");

  base::LogCapture capture;
  PRReviewer reviewer = New(client, agent.Config());
  base::Result<ReviewResult> result =
      reviewer.Review(base::Context::Background(), Ref());
  ASSERT_TRUE(result.has_value()) << result.error().message();

  EXPECT_EQ(reviewer.state(), StateDone);
  EXPECT_TRUE(result->Findings.empty());
  ASSERT_TRUE(result->FileErrors.has_value());
  const std::vector<std::string>& errs = *result->FileErrors;
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0],
            "a.go: wait for result: agent ended without reporting phase result "
            "through pr_report_phase_result");
  EXPECT_EQ(errs[1], "c.go: wait for result: pi process exited unexpectedly");
  // The dead agent is noticed either when writing or when waiting.
  EXPECT_THAT(errs[2], ::testing::AnyOf(
                           StartsWith("cross-file: send cross-file prompt: "),
                           ::testing::Eq("cross-file: wait for cross-file "
                                         "result: pi process exited "
                                         "unexpectedly")));
  EXPECT_EQ(reviewer.fileErrors(), errs);

  std::vector<std::string> lines = capture.Lines();
  EXPECT_THAT(lines, ::testing::Contains("  Found 0 findings in b.go"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "  Error analyzing c.go: wait for result: pi process "
                         "exited unexpectedly"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "[3/6] LLM analysis complete: 0 per-file findings, 0 "
                         "cross-file findings, 3 errors"));
}

TEST(ReviewerTest, BootstrapFailuresEndTheReview) {
  struct Case {
    std::string failing;
    std::string message;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"GetReview", "bootstrap: get review: boom", {"GetReview"}},
      {"ListChanges",
       "bootstrap: list changes: boom",
       {"GetReview", "ListChanges"}},
      {"ListReviewComments",
       "bootstrap: list comments: boom",
       {"GetReview", "ListChanges", "ListReviewComments"}},
      {"null review",
       "bootstrap: get review: provider returned no review",
       {"GetReview"}},
  };
  for (const Case& c : cases) {
    FakeClient client;
    base::Error boom("boom");
    if (c.failing == "GetReview") client.reviewErr = boom;
    if (c.failing == "ListChanges") client.changesErr = boom;
    if (c.failing == "ListReviewComments") client.commentsErr = boom;
    if (c.failing == "null review") client.review = nullptr;
    base::LogCapture capture;
    // The agent would fail loudly if it were started at all.
    pi::Config cfg;
    cfg.BinaryPath = "/nonexistent/agent";
    PRReviewer reviewer = New(client, cfg);
    base::Result<ReviewResult> result =
        reviewer.Review(base::Context::Background(), Ref());
    ASSERT_FALSE(result.has_value()) << c.failing;
    EXPECT_EQ(result.error().message(), c.message);
    if (c.failing != "null review") {
      EXPECT_TRUE(result.error().Is(boom));
    }
    EXPECT_EQ(reviewer.state(), StateError) << c.failing;
    EXPECT_EQ(client.calls, c.calls) << c.failing;
    EXPECT_EQ(capture.Lines().size(), 1u) << c.failing;
  }
}

TEST(ReviewerTest, AMissingAgentFailsTheAnalysis) {
  FakeClient client;
  client.changes = {{"a.go", "a.go", kGoDiff}};
  pi::Config cfg;
  cfg.BinaryPath = "/nonexistent/pi-agent";
  base::LogCapture capture;
  PRReviewer reviewer = New(client, cfg);
  base::Result<ReviewResult> result =
      reviewer.Review(base::Context::Background(), Ref());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(),
              StartsWith("analysis: start pi: start pi process: "));
  EXPECT_EQ(reviewer.state(), StateError);
  EXPECT_EQ(capture.Lines().back(), "  Starting Pi subprocess...");
}

TEST(ReviewerTest, AnUnparsableDiffCostsOnlyItsOwnFile) {
  FakeClient client;
  client.changes = {{"a.go", "a.go", kGoDiff},
                    {"b.go", "b.go", "@@@ -1,2 -1,2 +1,3 @@@\n+x\n"},
                    {"c.sh", "c.sh", kShDiff}};
  ScriptedAgent agent;
  agent.Turn({kAgentEnd});
  agent.Turn({report("c1", "file_analysis", {finding("a.go", "T", "m[k]")}),
              kAgentEnd});
  agent.Turn(
      {report("c2", "file_analysis", {finding("b.go", "U", "x")}), kAgentEnd});
  agent.Turn({report("c3", "file_analysis", {finding("c.sh", "V", "rm -rf")}),
              kAgentEnd});
  agent.Turn({report("c4", "final_analysis", {}), kAgentEnd});

  base::LogCapture capture;
  PRReviewer reviewer = New(client, agent.Config());
  base::Result<ReviewResult> result =
      reviewer.Review(base::Context::Background(), Ref());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  std::vector<std::string> lines = capture.Lines();
  EXPECT_THAT(lines, ::testing::Contains(
                         "diff parse warning: parse diff for \"b.go\": invalid "
                         "hunk header: \"@@@ -1,2 -1,2 +1,3 @@@\""));
  EXPECT_THAT(lines, ::testing::Contains("[2/6] Diff parsing complete: 2 file "
                                         "diffs, 2 files in line map"));
  ASSERT_EQ(result->Findings.size(), 3u);
  EXPECT_EQ(result->Findings[0].Resolved->NewLine, 2);
  EXPECT_FALSE(result->Findings[1].Resolved->NewLine.has_value());
  EXPECT_EQ(result->Findings[1].Resolved->Reason, "no diff found for \"b.go\"");
  EXPECT_EQ(result->Findings[2].Resolved->NewLine, 2);
  EXPECT_THAT(lines,
              ::testing::Contains(
                  "[5/6] Anchor resolution complete: 2 anchored findings"));
}

TEST(ReviewerTest, NoChangesStillRunsOverviewAndCrossFile) {
  FakeClient client;
  ScriptedAgent agent;
  agent.Turn({kAgentEnd});
  agent.Turn({report("c1", "cross_file_analysis",
                     {finding("a.go", "Outside the change", "x")}),
              kAgentEnd});
  base::LogCapture capture;
  PRReviewer reviewer = New(client, agent.Config());
  base::Result<ReviewResult> first =
      reviewer.Review(base::Context::Background(), Ref());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(agent.Prompts().size(), 2u);
  ASSERT_EQ(first->Findings.size(), 1u);
  EXPECT_EQ(first->Findings[0].InvalidReason,
            "file_path \"a.go\" is not in MR changed files");

  // A second run on the same reviewer does all the work again (the scripted
  // agent answers its new process the same way), but every move of the
  // state is refused from "done"; staying in "done" at the end is allowed.
  base::LogCapture capture2;
  base::Result<ReviewResult> rerun =
      reviewer.Review(base::Context::Background(), Ref());
  ASSERT_TRUE(rerun.has_value()) << rerun.error().message();
  EXPECT_EQ(rerun->Findings.size(), 1u);
  EXPECT_EQ(reviewer.state(), StateDone);
  EXPECT_EQ(agent.Prompts().size(), 4u);
  size_t refused = 0;
  for (const std::string& line : capture2.Lines()) {
    if (line.starts_with("review state transition error: ")) {
      EXPECT_THAT(line, StartsWith("review state transition error: cannot "
                                   "transition from unknown state \"done\""));
      ++refused;
    }
  }
  EXPECT_EQ(refused, 11u);
}

TEST(ReviewerTest, TheDeadlineTurnsRemainingFilesIntoFileErrors) {
  FakeClient client;
  client.changes = {{"a.go", "a.go", kGoDiff}, {"b.go", "b.go", kGoDiff}};
  ScriptedAgent agent;
  agent.Turn({kAgentEnd});
  // a.go's turn never ends: the agent goes back to reading its input.
  agent.Turn({R"({"type":"tool_call","name":"grep"})"}, "@stall");

  base::LogCapture capture;
  PRReviewer reviewer = New(client, agent.Config());
  reviewer.setProgressIntervalForTesting(std::chrono::milliseconds(40));
  base::Context ctx = base::Context::WithTimeout(
      base::Context::Background(), std::chrono::milliseconds(400));
  base::Result<ReviewResult> result = reviewer.Review(ctx, Ref());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->FileErrors.has_value());
  const std::vector<std::string>& errs = *result->FileErrors;
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0], "a.go: wait for result: context deadline exceeded");
  EXPECT_THAT(errs[1], StartsWith("b.go: send prompt: "));
  EXPECT_THAT(errs[2], StartsWith("cross-file: send cross-file prompt: "));
  for (const std::string& e : errs) {
    EXPECT_THAT(e, HasSubstr("context deadline exceeded"));
  }
  EXPECT_THAT(capture.Lines(),
              ::testing::Contains("  [a.go]     ... still working (last: tool: "
                                  "grep)"));
}

TEST(ConvertFindingsTest, CopiesEveryFieldUnchanged) {
  pi::PhaseResult result;
  pi::Finding in;
  in.Severity = " high ";
  in.Category = "security";
  in.FilePath = "a.go";
  in.Title = "T";
  in.Description = "D";
  in.Impact = "I";
  in.SuggestedFix = "S";
  in.Anchor = {.Symbol = "f",
               .NearText = "n",
               .FallbackNearText = "fb",
               .PreferChangedLine = true};
  in.Confidence = "low";
  in.Evidence.VerifiedFiles = {"a.go", "b.go"};
  in.Evidence.Notes = {"checked"};
  result.Findings = {in, pi::Finding{}};

  std::vector<findings::Finding> out = convertFindings(result);
  ASSERT_EQ(out.size(), 2u);
  const findings::Finding& f = out[0];
  EXPECT_EQ(f.ID, "");
  EXPECT_EQ(f.Severity, " high ");
  EXPECT_EQ(f.Category, "security");
  EXPECT_EQ(f.FilePath, "a.go");
  EXPECT_EQ(f.Title, "T");
  EXPECT_EQ(f.Description, "D");
  EXPECT_EQ(f.Impact, "I");
  EXPECT_EQ(f.SuggestedFix, "S");
  EXPECT_EQ(f.Anchor.Symbol, "f");
  EXPECT_EQ(f.Anchor.NearText, "n");
  EXPECT_EQ(f.Anchor.FallbackNearText, "fb");
  EXPECT_TRUE(f.Anchor.PreferChangedLine);
  EXPECT_EQ(f.Confidence, "low");
  EXPECT_EQ(f.Evidence.VerifiedFiles,
            (std::vector<std::string>{"a.go", "b.go"}));
  EXPECT_FALSE(f.Evidence.GitnexusQueries.has_value());
  EXPECT_EQ(f.Evidence.Notes, (std::vector<std::string>{"checked"}));
  EXPECT_EQ(f.Status, "reported");
  EXPECT_EQ(f.InvalidReason, "");
  EXPECT_FALSE(f.Resolved.has_value());
  EXPECT_EQ(out[1].Status, "reported");
  EXPECT_TRUE(convertFindings(pi::PhaseResult{}).empty());
}

TEST(CrossFileInstructionTest, IsTheFixedText) {
  EXPECT_EQ(std::string(kCrossFileInstruction).size(), 295u);
}

}  // namespace
}  // namespace review
