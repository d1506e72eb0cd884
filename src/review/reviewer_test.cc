#include "review/reviewer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "fakes/fake_agent_inprocess.h"

namespace review {
namespace {

using fakes::AgentTurn;
using fakes::FakeAgents;
using fakes::Reported;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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

pi::Finding finding(const std::string& path, const std::string& title,
                    const std::string& nearText,
                    const std::string& severity = "high") {
  pi::Finding f;
  f.Severity = severity;
  f.Category = "correctness";
  f.FilePath = path;
  f.Title = title;
  f.Description = "Explains the problem.";
  f.Impact = "Breaks things.";
  f.SuggestedFix = "Fix it.";
  f.Anchor.NearText = nearText;
  f.Confidence = "high";
  return f;
}

// A reviewer whose agents are the in-process fakes of `agents`.
PRReviewer Reviewer(scm::Client& client, FakeAgents& agents) {
  return PRReviewer(client, agents.Factory(),
                    std::make_unique<PiPromptBuilder>());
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

  FakeAgents agents({
      AgentTurn{},
      Reported("file_analysis",
               {finding("src/a.go", "Write to nil map", "m[k] = v"),
                finding("src/a.go", "Bad severity", "m[k]", "High ")}),
      Reported("file_analysis",
               {finding("scripts/run.sh", "Unquoted variable in rm", "rm -rf"),
                finding("docs/empty.md", "Docs lag behind", "x")}),
      // The cross-file step repeats the first finding word for word.
      Reported("cross_file_analysis",
               {finding("src/a.go", "Write to nil map", "m[k] = v")}),
  });

  base::LogCapture capture;
  PRReviewer reviewer = Reviewer(client, agents);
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

  // Overview, the two files with a diff in change order, then cross-file,
  // all to one agent, which is stopped at the end.
  std::vector<std::string> prompts = agents.Prompts();
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_THAT(prompts[0],
              StartsWith("You are reviewing pull/merge request #42 (MR !42)."));
  EXPECT_THAT(prompts[0], HasSubstr("\nExisting comments: 1\n"));
  EXPECT_THAT(prompts[2], HasSubstr("File: scripts/run.sh\n"));
  EXPECT_THAT(prompts[2], HasSubstr("Full file content at MR head:\n" +
                                    std::string(kShDiff)));
  EXPECT_THAT(prompts[2], HasSubstr("- Variables are quoted\n"));
  EXPECT_THAT(prompts[1], HasSubstr("- Tests cover new behavior\n"));
  EXPECT_EQ(prompts[3], kCrossFileInstruction);
  EXPECT_EQ(agents.Started(), 1);
  EXPECT_EQ(agents.Running(), 0);
}

TEST(ReviewerTest, FailedFilesBecomeFileErrorsAndTheReviewGoesOn) {
  FakeClient client;
  client.changes = {{"a.go", "a.go", kGoDiff},
                    {"b.go", "b.go", kGoDiff},
                    {"c.go", "c.go", kGoDiff}};
  // a.go: the turn ends without a report; b.go: an empty result is a
  // success with no findings; c.go: a finding, then the agent dies before
  // ending its turn.
  AgentTurn dies = Reported("file_analysis", {finding("c.go", "T", "v")});
  dies.end = AgentTurn::End::kExit;
  FakeAgents agents(
      {AgentTurn{}, AgentTurn{}, Reported("file_analysis"), dies});

  base::LogCapture capture;
  PRReviewer reviewer = Reviewer(client, agents);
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
  EXPECT_EQ(errs[2],
            "cross-file: send cross-file prompt: write prompt message: write "
            "|1: Broken pipe");
  EXPECT_EQ(reviewer.FileErrors(), errs);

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
    FakeAgents agents(std::vector<AgentTurn>{});
    PRReviewer reviewer = Reviewer(client, agents);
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
    EXPECT_EQ(agents.Started(), 0) << c.failing;
  }
}

TEST(ReviewerTest, AMissingAgentFailsTheAnalysis) {
  FakeClient client;
  client.changes = {{"a.go", "a.go", kGoDiff}};
  FakeAgents agents(std::vector<AgentTurn>{});
  agents.FailStart(base::Error("exec: \"pi\": No such file or directory"));
  base::LogCapture capture;
  PRReviewer reviewer = Reviewer(client, agents);
  base::Result<ReviewResult> result =
      reviewer.Review(base::Context::Background(), Ref());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "analysis: start pi: start pi process: exec: \"pi\": No such "
            "file or directory");
  EXPECT_EQ(reviewer.state(), StateError);
  EXPECT_EQ(capture.Lines().back(), "  Starting Pi subprocess...");
  EXPECT_TRUE(agents.Prompts().empty());
}

TEST(ReviewerTest, AnUnparsableDiffCostsOnlyItsOwnFile) {
  FakeClient client;
  client.changes = {{"a.go", "a.go", kGoDiff},
                    {"b.go", "b.go", "@@@ -1,2 -1,2 +1,3 @@@\n+x\n"},
                    {"c.sh", "c.sh", kShDiff}};
  FakeAgents agents(
      {AgentTurn{}, Reported("file_analysis", {finding("a.go", "T", "m[k]")}),
       Reported("file_analysis", {finding("b.go", "U", "x")}),
       Reported("file_analysis", {finding("c.sh", "V", "rm -rf")}),
       Reported("final_analysis")});

  base::LogCapture capture;
  PRReviewer reviewer = Reviewer(client, agents);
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

// Instructions follow the builder's prompt; without any that apply to a
// file, its prompt is the builder's to the byte.
TEST(ReviewerTest, InstructionsFollowTheFilePromptOnlyWhereTheyApply) {
  FakeClient client;
  client.changes = {{"a.go", "a.go", kGoDiff}, {"run.sh", "run.sh", kShDiff}};
  auto filePrompts = [&](std::optional<scope::Instructions> in) {
    FakeAgents agents(std::vector<AgentTurn>{
        AgentTurn{}, Reported("file_analysis"), Reported("file_analysis"),
        Reported("cross_file_analysis")});
    base::LogCapture capture;
    PRReviewer reviewer = Reviewer(client, agents);
    if (in) reviewer.setInstructions(std::move(*in));
    EXPECT_TRUE(reviewer.Review(base::Context::Background(), Ref()));
    std::vector<std::string> prompts = agents.Prompts();
    EXPECT_EQ(prompts.size(), 4u);
    return std::vector<std::string>(prompts.begin() + 1, prompts.end() - 1);
  };
  const std::vector<std::string> plain = filePrompts(std::nullopt);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(filePrompts(*scope::Instructions::New("", {{"*.py", "Py."}})),
            plain);
  EXPECT_EQ(
      filePrompts(*scope::Instructions::New("", {{"*.sh", "Quote vars."}})),
      (std::vector<std::string>{
          plain[0], plain[1] + std::string(scope::kInstructionsHeading) +
                        "Quote vars.\n"}));
}

// The budget picks the files with the most changed lines, keeps the
// change's order for the analysis, and lists the rest like any file out of
// scope; a diff over the byte limit never reaches the agent.
TEST(ReviewerTest, TheBudgetLeavesOutTheSmallestAndTheOversizedFiles) {
  FakeClient client;
  // 1, 3 and 2 changed lines.
  client.changes = {{"a.go", "a.go", "@@ -1 +1,2 @@\n x\n+a1\n"},
                    {"b.go", "b.go", "@@ -1,3 +1,2 @@\n-b1\n-b2\n+b3\n y\n"},
                    {"c.go", "c.go", "@@ -0,0 +1,2 @@\n+c1\n+c2\n"}};
  const size_t bBytes = client.changes[1].Diff.size();
  const std::string kFiles(scope::kFileBudget);
  const std::string kBytes(scope::kOverFileBytes);
  struct Case {
    scope::Budget budget;
    std::vector<std::string> analysed;
    std::vector<scope::NotReviewed> left;
  };
  const Case cases[] = {
      {{}, {"a.go", "b.go", "c.go"}, {}},
      {{.MaxFiles = 3}, {"a.go", "b.go", "c.go"}, {}},
      {{.MaxFiles = 2}, {"b.go", "c.go"}, {{"a.go", kFiles}}},
      {{.MaxFiles = 1}, {"b.go"}, {{"a.go", kFiles}, {"c.go", kFiles}}},
      {{.MaxFileBytes = bBytes}, {"a.go", "b.go", "c.go"}, {}},
      {{.MaxFileBytes = bBytes - 1}, {"a.go", "c.go"}, {{"b.go", kBytes}}},
      // An oversized file takes no place in the file budget.
      {{.MaxFiles = 1, .MaxFileBytes = bBytes - 1},
       {"c.go"},
       {{"a.go", kFiles}, {"b.go", kBytes}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.budget.MaxFiles << " files, "
                                    << c.budget.MaxFileBytes << " bytes");
    std::vector<AgentTurn> turns = {AgentTurn{}};
    for (size_t i = 0; i < c.analysed.size(); ++i) {
      turns.push_back(Reported("file_analysis"));
    }
    turns.push_back(Reported("cross_file_analysis"));
    FakeAgents agents(std::move(turns));
    base::LogCapture capture;
    PRReviewer reviewer = Reviewer(client, agents);
    reviewer.setBudget(c.budget);
    base::Result<ReviewResult> result =
        reviewer.Review(base::Context::Background(), Ref());
    ASSERT_TRUE(result.has_value()) << result.error().message();

    const std::vector<std::string> prompts = agents.Prompts();
    ASSERT_EQ(prompts.size(), c.analysed.size() + 2);
    for (size_t i = 0; i < c.analysed.size(); ++i) {
      EXPECT_THAT(prompts[i + 1], HasSubstr("File: " + c.analysed[i] + "\n"));
    }
    EXPECT_EQ(result->NotReviewed, c.left);
    for (const scope::NotReviewed& n : c.left) {
      EXPECT_THAT(capture.Lines(), Contains("  Not reviewed: " + n.Path + " (" +
                                            n.Reason + ")"));
    }
  }
}

TEST(ReviewerTest, NoChangesStillRunsOverviewAndCrossFile) {
  FakeClient client;
  AgentTurn cross = Reported("cross_file_analysis",
                             {finding("a.go", "Outside the change", "x")});
  FakeAgents agents({AgentTurn{}, cross, AgentTurn{}, cross});
  base::LogCapture capture;
  PRReviewer reviewer = Reviewer(client, agents);
  base::Result<ReviewResult> first =
      reviewer.Review(base::Context::Background(), Ref());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(agents.Prompts().size(), 2u);
  ASSERT_EQ(first->Findings.size(), 1u);
  EXPECT_EQ(first->Findings[0].InvalidReason,
            "file_path \"a.go\" is not in MR changed files");

  // A second run on the same reviewer does all the work again (with a new
  // agent), but every move of the state is refused from "done"; staying in
  // "done" at the end is allowed.
  base::LogCapture capture2;
  base::Result<ReviewResult> rerun =
      reviewer.Review(base::Context::Background(), Ref());
  ASSERT_TRUE(rerun.has_value()) << rerun.error().message();
  EXPECT_EQ(rerun->Findings.size(), 1u);
  EXPECT_EQ(reviewer.state(), StateDone);
  EXPECT_EQ(agents.Prompts().size(), 4u);
  EXPECT_EQ(agents.Started(), 2);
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
  client.changes = {{"a.go", "a.go", kGoDiff},
                    {"b.go", "b.go", kGoDiff},
                    {"c.go", "c.go", kGoDiff}};
  // b.go's turn never ends.
  AgentTurn stall;
  stall.end = AgentTurn::End::kStall;
  stall.last_event = "tool: grep";
  FakeAgents agents({AgentTurn{}, Reported("file_analysis"), stall});

  base::LogCapture capture;
  PRReviewer reviewer = Reviewer(client, agents);
  reviewer.SetProgressIntervalForTesting(std::chrono::milliseconds(40));
  base::Context ctx = base::Context::WithTimeout(
      base::Context::Background(), std::chrono::milliseconds(400));
  base::Result<ReviewResult> result = reviewer.Review(ctx, Ref());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->FileErrors.has_value());
  const std::vector<std::string>& errs = *result->FileErrors;
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0], "b.go: wait for result: context deadline exceeded");
  EXPECT_THAT(errs[1], StartsWith("c.go: send prompt: "));
  EXPECT_THAT(errs[2], StartsWith("cross-file: send cross-file prompt: "));
  for (const std::string& e : errs) {
    EXPECT_THAT(e, HasSubstr("context deadline exceeded"));
  }
  EXPECT_THAT(capture.Lines(),
              ::testing::Contains("  [b.go]     ... still working (last: tool: "
                                  "grep)"));
}

// Several agents at once: whatever order the files finish in, the result is
// the one agent's, and every agent is gone at the end.
TEST(ReviewerTest, ParallelAgentsGiveTheSequentialResult) {
  FakeClient client;
  const std::vector<std::string> paths = {"a.go", "b.go", "c.go", "d.go",
                                          "e.go"};
  for (const std::string& p : paths) client.changes.push_back({p, p, kGoDiff});
  client.changes.insert(client.changes.begin() + 2,
                        {"gone.go", "gone.go", "", "no diff section"});
  // Earlier files answer later; c.go fails; the cross-file prompt is
  // answered with what it was told.
  auto answer = [](int, const pi::PromptMessage& msg) {
    const std::string& m = msg.Message;
    if (m.starts_with(kCrossFileInstruction)) {
      return Reported("cross_file_analysis",
                      {finding("a.go", "Cross", "m[k] = v")});
    }
    size_t at = m.find("File: ");
    if (at == std::string::npos) return AgentTurn{};
    std::string path = m.substr(at + 6, 4);
    if (path == "c.go") return AgentTurn{};
    AgentTurn turn = Reported(
        "file_analysis", {finding(path, "Nil map in " + path, "m[k] = v")});
    turn.delay = std::chrono::milliseconds(10 * ('f' - path[0]));
    return turn;
  };
  auto run = [&](int parallel, std::vector<std::string>* crossPrompt) {
    FakeAgents agents(answer);
    base::LogCapture capture;
    PRReviewer reviewer = Reviewer(client, agents);
    reviewer.setParallel(parallel);
    base::Result<ReviewResult> result =
        reviewer.Review(base::Context::Background(), Ref());
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(agents.Started(), std::min(parallel, 5));
    EXPECT_EQ(agents.Running(), 0);
    EXPECT_EQ(reviewer.state(), StateDone);
    if (crossPrompt != nullptr) {
      for (const std::string& p : agents.Prompts()) {
        if (p.starts_with(kCrossFileInstruction)) crossPrompt->push_back(p);
      }
    }
    return result.value_or(ReviewResult{});
  };
  ReviewResult one = run(1, nullptr);
  ASSERT_EQ(one.Findings.size(), 5u);
  EXPECT_FALSE(one.AnalyzedFiles.empty());
  ASSERT_TRUE(one.FileErrors.has_value());
  for (int parallel : {2, 4, 8}) {
    SCOPED_TRACE(parallel);
    std::vector<std::string> cross;
    ReviewResult many = run(parallel, &cross);
    ASSERT_EQ(many.Findings.size(), one.Findings.size());
    for (size_t i = 0; i < one.Findings.size(); ++i) {
      EXPECT_EQ(many.Findings[i].Title, one.Findings[i].Title);
      EXPECT_EQ(many.Findings[i].Resolved->NewLine,
                one.Findings[i].Resolved->NewLine);
    }
    EXPECT_EQ(many.FileErrors, one.FileErrors);
    // Posting tells fixed findings from unreviewed files by this list.
    EXPECT_EQ(many.AnalyzedFiles, one.AnalyzedFiles);
    // The cross-file agent hears what the others found, placed.
    ASSERT_EQ(cross.size(), 1u);
    EXPECT_THAT(cross[0], HasSubstr("\n- a.go:2 [high] Nil map in a.go\n"
                                    "- b.go:2 [high] Nil map in b.go\n"
                                    "- d.go:2 [high] Nil map in d.go\n"
                                    "- e.go:2 [high] Nil map in e.go"));
  }
}

TEST(ReviewerTest, ParallelAgentsAllStopOnFailureOrDeadline) {
  FakeClient client;
  for (const char* p : {"a.go", "b.go", "c.go", "d.go"})
    client.changes.push_back({p, p, kGoDiff});
  {
    FakeAgents agents(std::vector<AgentTurn>{});
    agents.FailStart(base::Error("no such agent"));
    PRReviewer reviewer = Reviewer(client, agents);
    reviewer.setParallel(3);
    auto result = reviewer.Review(base::Context::Background(), Ref());
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(), StartsWith("analysis: start pi: "));
    EXPECT_THAT(result.error().message(), HasSubstr("no such agent"));
    EXPECT_EQ(agents.Running(), 0);
  }
  {
    // b.go never ends: the deadline ends it and every file still queued.
    FakeAgents agents([](int, const pi::PromptMessage& msg) {
      AgentTurn turn = Reported("file_analysis");
      if (msg.Message.find("File: b.go") != std::string::npos) {
        turn.end = AgentTurn::End::kStall;
      } else if (msg.Message.find("File: ") != std::string::npos) {
        turn.delay = std::chrono::milliseconds(150);
      }
      return turn;
    });
    PRReviewer reviewer = Reviewer(client, agents);
    reviewer.setParallel(2);
    base::Context ctx = base::Context::WithTimeout(
        base::Context::Background(), std::chrono::milliseconds(400));
    auto result = reviewer.Review(ctx, Ref());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(result->FileErrors.has_value());
    EXPECT_THAT(*result->FileErrors,
                Contains("b.go: wait for result: context deadline exceeded"));
    EXPECT_THAT(result->FileErrors->back(),
                StartsWith("cross-file: send cross-file prompt: "));
    EXPECT_EQ(agents.Running(), 0);
  }
}

TEST(ReviewerTest, AReviewThatAnalysedNoFileFails) {
  AgentTurn dies;
  dies.end = AgentTurn::End::kExit;
  dies.exit_status = "exit status 1";
  dies.stderr_text = "loading\nError: no \x1b[31mmodel\n";
  AgentTurn stall;
  stall.end = AgentTurn::End::kStall;
  struct Case {
    std::string name;
    AgentTurn first;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"agent dies", dies,
       "analysis: none of 2 files could be analyzed: a.go: wait for result: "
       "pi process exited unexpectedly; agent ended with exit status 1; agent "
       "stderr:\n  loading\n  Error: no ?[31mmodel"},
      {"no report", AgentTurn{},
       "analysis: none of 2 files could be analyzed: a.go: wait for result: "
       "agent ended without reporting phase result through "
       "pr_report_phase_result"},
      {"deadline", stall,
       "analysis: none of 2 files could be analyzed: a.go: wait for result: "
       "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    client.changes = {{"a.go", "a.go", kGoDiff},
                      {"docs.md", "docs.md", ""},
                      {"b.go", "b.go", kGoDiff}};
    FakeAgents agents({AgentTurn{}, c.first});
    base::LogCapture capture;
    PRReviewer reviewer = Reviewer(client, agents);
    base::Result<ReviewResult> result = reviewer.Review(
        base::Context::WithTimeout(base::Context::Background(),
                                   std::chrono::milliseconds(300)),
        Ref());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(reviewer.state(), StateError);
    // Every file was tried; the cross-file step was not.
    std::vector<std::string> lines = capture.Lines();
    EXPECT_THAT(lines, ::testing::Contains("  Analyzing file 2/3: b.go"));
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(
                           "  Running cross-file analysis...")));
    EXPECT_EQ(agents.Running(), 0);
  }
}

TEST(ReviewerTest, SecretsBecomeFindingsAndNeverReachTheAgent) {
  const std::string pat = "glpat-" + std::string(20, 'Q');
  const std::string other_pat = "glpat-" + std::string(24, 'W');
  const std::string scm_token = "scm-token-4711";
  const std::string key_body(64, 'A');
  const std::string slack = "xoxb-1234567890-" + std::string(24, 'k');
  FakeClient client;
  client.review->Title = "Add config " + slack;
  client.changes = {
      {"config/app.yml", "config/app.yml",
       "@@ -1 +1,4 @@\n name: app\n+token: " + pat +
           "\n+port: 80\n+backup: " + other_pat + "\n"},
      {"deploy/id_rsa", "deploy/id_rsa",
       "@@ -0,0 +1,3 @@\n+-----BEGIN RSA PRIVATE KEY-----\n+" + key_body +
           "\n+-----END RSA PRIVATE KEY-----\n"},
      // The run's own token: redacted even on a context line.
      {"main.go", "main.go",
       "@@ -1,2 +1,2 @@\n // " + scm_token + "\n-x := 1\n+x := 2\n"},
  };
  FakeAgents agents(
      {AgentTurn{},
       Reported("file_analysis", {finding("config/app.yml", "Hard-coded token",
                                          "token:", "critical")}),
       Reported("file_analysis"), Reported("file_analysis"),
       Reported("cross_file_analysis")});

  base::LogCapture capture;
  PRReviewer reviewer = Reviewer(client, agents);
  reviewer.EnableSecretScan(secrets::Scanner({scm_token}));
  base::Result<ReviewResult> result =
      reviewer.Review(base::Context::Background(), Ref());
  ASSERT_TRUE(result.has_value()) << result.error().message();

  std::vector<std::string> prompts = agents.Prompts();
  ASSERT_EQ(prompts.size(), 5u);
  for (const std::string& p : prompts) {
    for (const std::string& secret :
         {pat, other_pat, key_body, slack, scm_token}) {
      EXPECT_EQ(p.find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_THAT(prompts[0], HasSubstr("Add config [REDACTED SECRET]"));
  EXPECT_THAT(prompts[1], HasSubstr("+token: [REDACTED SECRET]\n+port: 80\n"));
  EXPECT_THAT(prompts[2], HasSubstr("+[REDACTED SECRET]\n"));
  EXPECT_THAT(capture.Lines(),
              ::testing::Contains("[2/6] Secret scan: 3 possible secrets on "
                                  "added lines, redacted in every prompt"));

  // The three secrets on added lines, first, each on its own line (two of
  // one kind in one file stay two); then the agent's own finding.
  struct Want {
    std::string path, kind, masked;
    int64_t line;
  };
  const std::vector<Want> want = {
      {"config/app.yml", "GitLab personal access token", "glpa", 2},
      {"config/app.yml", "GitLab personal access token", "glpa", 4},
      {"deploy/id_rsa", "private key", "AAAA", 1},
  };
  ASSERT_EQ(result->Findings.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const findings::Finding& f = result->Findings[i];
    EXPECT_EQ(f.FilePath, want[i].path);
    EXPECT_EQ(f.Title, "Possible secret committed: " + want[i].kind);
    EXPECT_EQ(f.Severity, "critical");
    EXPECT_EQ(f.Category, "security");
    EXPECT_EQ(f.Status, "validated");
    EXPECT_THAT(f.Description, HasSubstr(want[i].masked + "\u2026"));
    ASSERT_TRUE(f.Resolved.has_value());
    EXPECT_EQ(f.Resolved->NewLine, want[i].line);
    EXPECT_EQ(f.Resolved->Score, 100);
    for (const std::string& text :
         {f.Description, f.Anchor.NearText, f.Impact, f.SuggestedFix}) {
      EXPECT_EQ(text.find(pat), std::string::npos);
      EXPECT_EQ(text.find(key_body.substr(0, 8)), std::string::npos);
    }
  }
  EXPECT_EQ(result->Findings[3].Title, "Hard-coded token");

  // A later run skips the secret an earlier run already commented on, and
  // only that one.
  client.comments = {{1, result->Findings[1].Description, "bot"}};
  FakeAgents again({AgentTurn{}, Reported("file_analysis"),
                    Reported("file_analysis"), Reported("file_analysis"),
                    Reported("cross_file_analysis")});
  PRReviewer second = Reviewer(client, again);
  second.EnableSecretScan(secrets::Scanner({scm_token}));
  base::Result<ReviewResult> rerun =
      second.Review(base::Context::Background(), Ref());
  ASSERT_TRUE(rerun.has_value()) << rerun.error().message();
  ASSERT_EQ(rerun->Findings.size(), 2u);
  EXPECT_EQ(rerun->Findings[0].Resolved->NewLine, 2);
  EXPECT_EQ(rerun->Findings[1].FilePath, "deploy/id_rsa");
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
