/*
 * Tests PlanIncremental against ScriptedHistory, which returns a preset Compare answer and records
 * each from..to pair it is asked for. One test walks each fallback to a full review and checks the
 * exact progress line. The other checks a narrowed scope, the single comparison made, and file
 * filtering that includes a rename. Summary comments carry the real findings marker, so
 * ReadPriorReview parses them as it would on the server.
 */
#include "cmd/incremental.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "findings/markers.h"

namespace cmd {
namespace {

// Each hash repeats one character, so the eight-character prefixes in the expected lines are easy
// to read.
const scm::User kSelf{7, "review-bot"};
const std::string kOld = "1111111111111111111111111111111111111111";
const std::string kNew = "2222222222222222222222222222222222222222";
const std::string kBase = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Answers Compare from a script and records what it was asked.
class ScriptedHistory : public scm::ReviewHistory {
 public:
  // Starts as a default-constructed Comparison; each test overwrites it before calling
  // PlanIncremental.
  base::Result<scm::Comparison> answer = scm::Comparison{};
  std::vector<std::string> asked;

  // Every method except Compare returns a fixed answer and records nothing.
  base::Result<scm::User> CurrentUser(const base::Context&) override {
    return kSelf;
  }
  base::Result<scm::Comparison> Compare(const base::Context&,
                                        const scm::ReviewRef&,
                                        std::string_view from,
                                        std::string_view to) override {
    asked.push_back(std::string(from) + ".." + std::string(to));
    return answer;
  }
  base::Status EditComment(const base::Context&, const scm::ReviewRef&, int64_t,
                           std::string_view) override {
    return base::Ok();
  }
  bool CanResolveThreads() const override { return false; }
  base::Status ResolveThread(const base::Context&, const scm::ReviewRef&,
                             std::string_view, std::string_view) override {
    return base::Ok();
  }
};

// The author's ID is set after construction, because the brace initializer takes only ID, body and
// username.
scm::Comment SummaryBy(const scm::User& author, std::string head,
                       std::string base) {
  findings::SummaryRecord record;
  record.HeadSHA = std::move(head);
  record.BaseSHA = std::move(base);
  scm::Comment c{10, "## Review\n\n" + findings::SummaryMarker(record),
                 author.Username};
  c.AuthorID = author.ID;
  return c;
}

TEST(IncrementalTest, FallsBackToAFullReviewSayingWhy) {
  const scm::User mallory{66, "mallory"};
  struct Case {
    const char* name;
    std::vector<scm::Comment> comments;
    base::Result<scm::Comparison> answer;
    std::string line;
  };
  const std::string tail = "; reviewing every file";
  // Every case fails at an earlier check, so none can narrow the scope. "base changed" shortens
  // "cccccccccccc" to "cccccccc". "compare failed" copies the error message into the line.
  const std::vector<Case> cases = {
      {"no summary",
       {},
       scm::Comparison{true, {}},
       "Incremental review: no earlier summary of ours on the change" + tail},
      // Someone else's marker cannot narrow what the agent looks at.
      {"another user's summary",
       {SummaryBy(mallory, kOld, kBase)},
       scm::Comparison{true, {"a.py"}},
       "Incremental review: no earlier summary of ours on the change" + tail},
      {"base changed",
       {SummaryBy(kSelf, kOld, "cccccccccccc")},
       scm::Comparison{true, {"a.py"}},
       "Incremental review: the base changed since the last review (cccccccc "
       "is now bbbbbbbb)" +
           tail},
      {"compare failed",
       {SummaryBy(kSelf, kOld, kBase)},
       base::Fail("GitLab GET .../compare returned 500"),
       "Incremental review: comparing 11111111 with 22222222 failed: GitLab "
       "GET .../compare returned 500" +
           tail},
      {"force push",
       {SummaryBy(kSelf, kOld, kBase)},
       scm::Comparison{false, {}},
       "Incremental review: the last reviewed head 11111111 is not an "
       "ancestor of 22222222 (force push or rebase)" +
           tail},
  };
  scm::Review review;
  review.HeadSHA = kNew;
  review.BaseSHA = kBase;
  for (const Case& c : cases) {
    ScriptedHistory history;
    history.answer = c.answer;
    // The ref is default-constructed and the change list holds a single a.py change. Files must
    // stay nullopt in every case.
    IncrementalScope scope =
        PlanIncremental(base::Context::Background(), &history, {}, review,
                        {{"a.py", "a.py", "@@"}}, c.comments, kSelf);
    EXPECT_FALSE(scope.Files.has_value()) << c.name;
    EXPECT_EQ(scope.Line, c.line) << c.name;
  }
}

TEST(IncrementalTest, AnalysesTheChangedFilesOfTheChangeOnly) {
  ScriptedHistory history;
  // A rename is listed by both names; a file changed and changed back since
  // is no longer part of the change.
  history.answer = scm::Comparison{true, {"old.py", "new.py", "reverted.py"}};
  scm::Review review;
  review.HeadSHA = kNew;
  review.BaseSHA = kBase;
  const std::vector<scm::Change> changes = {
      {"a.py", "a.py", "@@"}, {"new.py", "old.py", "@@"}, {"c.py", "", "@@"}};
  // Of the two summaries of ours, the later one (kOld, kBase) holds. That is why Compare is asked
  // once, from kOld; the earlier record's "y" base would have forced a full review.
  IncrementalScope scope = PlanIncremental(
      base::Context::Background(), &history, {}, review, changes,
      {SummaryBy(kSelf, "x", "y"), SummaryBy(kSelf, kOld, kBase)}, kSelf);
  EXPECT_EQ(history.asked, std::vector<std::string>{kOld + ".." + kNew});
  ASSERT_TRUE(scope.Files.has_value());
  // a.py is not in the comparison, and c.py has no old path and is not listed, so only new.py,
  // matched by its old name, is kept.
  EXPECT_EQ(*scope.Files, std::vector<std::string>{"new.py"});
  EXPECT_EQ(scope.Line,
            "Incremental review: 1 of 3 changed files changed since 11111111; "
            "analyzing only those");
}

}  // namespace
}  // namespace cmd
