// The scripted models answer orvik's real prompts with findings that survive
// the review as intended: the placeholder model's are valid and placed on an
// added line with a score high enough for an inline comment; the demo's
// canned answers (demo/model-answers.json) are what a reviewer would say
// about the demo change, placed on the lines they are about, with one
// finding validation sets aside and one repeat deduplication drops. Without
// the agent in between: the model's tool arguments are decoded the way the
// agent's event lines are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "anchors/resolver.h"
#include "diff/parser.h"
#include "fakes/fake_model.h"
#include "findings/dedupe.h"
#include "findings/validation.h"
#include "pi/prompt_templates.h"
#include "pi/tool_events.h"
#include "review/reviewer.h"
#include "scm/types.h"

namespace {

using fakes::ModelReply;
using fakes::ModelRequest;

const scm::Review kReview{.Title = "Retry transient fetch failures",
                          .State = "open",
                          .Author = "alice",
                          .SourceBranch = "feature/retry",
                          .TargetBranch = "main",
                          .HeadSHA = "f4500d4"};

ModelRequest UserTurn(const std::string& text) {
  ModelRequest req;
  req.last_role = "user";
  req.last_user_text = text;
  req.tool_names = {"pr_report_phase_result"};
  return req;
}

std::string FilePrompt(const std::string& path, const std::string& diff) {
  auto msg = pi::BuildFileAnalysisPromptSCM(&kReview, 1, path, diff, diff,
                                            {"Check error handling"});
  EXPECT_TRUE(msg.has_value());
  return msg ? msg->Message : "";
}

// The reply's report, decoded as the agent bridge decodes tool arguments.
pi::PhaseResult Report(const ModelReply& reply) {
  EXPECT_EQ(reply.kind, ModelReply::Kind::kToolCalls);
  if (reply.tool_calls.size() != 1) {
    ADD_FAILURE() << "expected one tool call";
    return {};
  }
  EXPECT_EQ(reply.tool_calls[0].name, "pr_report_phase_result");
  auto result = pi::ParsePhaseResult(reply.tool_calls[0].arguments);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result.value_or(pi::PhaseResult{});
}

// The demo pull request's diff cut per file, as the Forgejo client does.
std::vector<diff::RawDiff> DemoDiffs() {
  std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/demo/forgejo/pull.diff");
  std::vector<diff::RawDiff> files;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("diff --git a/")) {
      files.emplace_back();
      size_t b = line.find(" b/");
      files.back().FilePath = line.substr(b + 3);
      files.back().OldPath = files.back().NewPath = files.back().FilePath;
    }
    if (files.empty()) continue;
    if (!files.back().Diff.empty()) files.back().Diff += "\n";
    files.back().Diff += line;
  }
  return files;
}

TEST(DemoModelTest, PlaceholderFindingsAreValidAndPlaced) {
  std::vector<diff::RawDiff> raw = DemoDiffs();
  ASSERT_EQ(raw.size(), 3u);
  std::vector<std::string> changed;
  std::vector<findings::Finding> all;
  for (const diff::RawDiff& file : raw) {
    changed.push_back(file.FilePath);
    pi::PhaseResult result = Report(
        fakes::ReviewScript(UserTurn(FilePrompt(file.FilePath, file.Diff))));
    EXPECT_EQ(result.Phase, "file_analysis");
    EXPECT_EQ(result.FilePath, file.FilePath);
    ASSERT_EQ(result.Findings.size(), 1u) << file.FilePath;
    for (findings::Finding& f : review::convertFindings(result)) {
      all.push_back(std::move(f));
    }
  }
  auto diffs = diff::Parse(raw);
  ASSERT_TRUE(diffs.has_value()) << diffs.error().message();
  findings::ValidateAll(all, changed);
  anchors::ResolveAll(all, *diffs);
  for (const findings::Finding& f : all) {
    SCOPED_TRACE(f.FilePath);
    EXPECT_EQ(f.Status, "validated") << f.InvalidReason;
    ASSERT_TRUE(f.Resolved.has_value());
    EXPECT_TRUE(f.Resolved->NewLine.has_value()) << f.Resolved->Reason;
    EXPECT_GE(f.Resolved->Score, anchors::MinPostableScore);
  }
  // The first added line of fetcher/http.py is "import time" at line 3.
  EXPECT_EQ(all[2].Anchor.NearText, "import time");
  EXPECT_EQ(all[2].Resolved->NewLine, 3);
}

TEST(DemoModelTest, CannedAnswersReviewTheDemoChange) {
  auto canned = fakes::LoadCannedFindings(std::string(ORVIK_SOURCE_DIR) +
                                          "/demo/model-answers.json");
  ASSERT_TRUE(canned.has_value()) << canned.error().message();
  fakes::ModelScript model = fakes::CannedReviewScript(std::move(*canned));

  // The review's order: each file, then the cross-file step.
  std::vector<diff::RawDiff> raw = DemoDiffs();
  std::vector<std::string> changed;
  std::vector<findings::Finding> all;
  for (const diff::RawDiff& file : raw) {
    changed.push_back(file.FilePath);
    pi::PhaseResult result =
        Report(model(UserTurn(FilePrompt(file.FilePath, file.Diff))));
    EXPECT_EQ(result.Phase, "file_analysis");
    for (findings::Finding& f : review::convertFindings(result)) {
      all.push_back(std::move(f));
    }
  }
  pi::PhaseResult cross =
      Report(model(UserTurn(pi::BuildCrossFileAnalysisPrompt("").Message)));
  EXPECT_EQ(cross.Phase, "cross_file_analysis");
  for (findings::Finding& f : review::convertFindings(cross)) {
    all.push_back(std::move(f));
  }

  auto diffs = diff::Parse(raw);
  ASSERT_TRUE(diffs.has_value()) << diffs.error().message();
  findings::ValidateAll(all, changed);
  anchors::ResolveAll(all, *diffs);
  std::vector<findings::Finding> kept = findings::Deduplicate(all, {});

  struct Want {
    std::string path, title;
    int line;  // 0: set aside by validation, no line
  };
  const std::vector<Want> want = {
      {"fetcher/http.py", "Retry loop in fetch never gives up", 13},
      {"fetcher/http.py", "fetch_all skips the first URL", 29},
      {"fetcher/http.py", "fetch_all swallows every error", 32},
      {"fetcher/config.py",
       "MAX_RETRIES is configured and documented but never read", 4},
      {"fetcher/importer.py", "Importer pairs URLs and bodies by position", 0},
  };
  ASSERT_EQ(kept.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const findings::Finding& f = kept[i];
    SCOPED_TRACE(want[i].title);
    EXPECT_EQ(f.FilePath, want[i].path);
    EXPECT_EQ(f.Title, want[i].title);
    if (want[i].line == 0) {
      EXPECT_EQ(f.Status, findings::kStatusInvalid);
      EXPECT_EQ(f.InvalidReason,
                "file_path \"fetcher/importer.py\" is not in MR changed files");
      continue;
    }
    EXPECT_EQ(f.Status, findings::kStatusValidated) << f.InvalidReason;
    ASSERT_TRUE(f.Resolved.has_value());
    EXPECT_EQ(f.Resolved->NewLine, want[i].line) << f.Resolved->Reason;
    EXPECT_GE(f.Resolved->Score, anchors::MinPostableScore);
  }
  // The cross-file step repeats the first finding; the repeat is dropped.
  ASSERT_EQ(all.size(), want.size() + 1);
  EXPECT_EQ(all.back().Title, want[0].title);
  EXPECT_EQ(all.back().Status, findings::kStatusDuplicate);
}

TEST(DemoModelTest, FilePromptEdgeCases) {
  const std::string long_name(120, 'n');
  const std::string long_line = std::string(117, 'x') + "ééé tail";
  struct Case {
    std::string name;
    std::string path;
    std::string diff;
    std::string near_text;  // empty: no finding expected
  };
  const std::vector<Case> cases = {
      {"only removals", "a.py", "@@ -1,2 +1 @@\n-gone\n keep\n", ""},
      {"blank added lines skipped", "a.py",
       "@@ -1 +1,3 @@\n keep\n+   \n+\tvalue = 1\n", "value = 1"},
      {"file header is not an added line", "a.py",
       "diff --git a/a.py b/a.py\n--- a/a.py\n+++ b/a.py\n@@ -0,0 +1 @@\n+x = "
       "2\n",
       "x = 2"},
      {"long line cut on a character boundary", "a.py",
       "@@ -0,0 +1 @@\n+" + long_line + "\n", std::string(117, 'x') + "é"},
      {"long file name keeps the title short", "dir/" + long_name + ".py",
       "@@ -0,0 +1 @@\n+y = 3\n", "y = 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pi::PhaseResult result =
        Report(fakes::ReviewScript(UserTurn(FilePrompt(c.path, c.diff))));
    if (c.near_text.empty()) {
      EXPECT_TRUE(result.Findings.empty());
      continue;
    }
    ASSERT_EQ(result.Findings.size(), 1u);
    std::vector<findings::Finding> converted = review::convertFindings(result);
    findings::ValidateAll(converted, {c.path});
    EXPECT_EQ(converted[0].Status, "validated") << converted[0].InvalidReason;
    EXPECT_EQ(result.Findings[0].Anchor.NearText, c.near_text);
  }
}

TEST(DemoModelTest, OtherTurns) {
  // Cross-file: an empty report.
  auto cross = pi::BuildCrossFileAnalysisPrompt("");
  pi::PhaseResult result = Report(fakes::ReviewScript(UserTurn(cross.Message)));
  EXPECT_EQ(result.Phase, "cross_file_analysis");
  EXPECT_TRUE(result.Findings.empty());

  // The overview, the turn after a tool result, and a session without our
  // tool get text only.
  auto overview = pi::BuildMROverviewPromptSCM(&kReview, 1, 0);
  ASSERT_TRUE(overview.has_value());
  EXPECT_EQ(fakes::ReviewScript(UserTurn(overview->Message)).kind,
            ModelReply::Kind::kText);
  ModelRequest after_tool = UserTurn(FilePrompt("a.py", "@@ -0,0 +1 @@\n+z\n"));
  after_tool.last_role = "tool";
  EXPECT_EQ(fakes::ReviewScript(after_tool).kind, ModelReply::Kind::kText);
  ModelRequest no_tool = UserTurn(FilePrompt("a.py", "@@ -0,0 +1 @@\n+z\n"));
  no_tool.tool_names.clear();
  EXPECT_EQ(fakes::ReviewScript(no_tool).kind, ModelReply::Kind::kText);
}

}  // namespace
