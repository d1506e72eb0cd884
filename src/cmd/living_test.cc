/*
 * Tests ReadPriorReview and PlanLivingReview. Findings come from Placed, and comments from
 * InlineBy and ReplyBy, which use the real marker helpers so fingerprints match those computed
 * from the findings. One test sorts several earlier inline findings by what this run reports and
 * analyses. The other checks that only our own summary record is read, and how its finding moves
 * between still open and fixed.
 */
#include "cmd/living.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "findings/dedupe.h"
#include "findings/markers.h"

namespace cmd {
namespace {

const scm::User kSelf{7, "review-bot"};

// The resolved location uses `path` for both old and new names, so Track keeps `path` as the
// tracked file.
findings::Finding Placed(std::string path, std::string title) {
  findings::Finding f;
  f.Severity = "high";
  f.Category = "correctness";
  f.FilePath = path;
  f.Title = std::move(title);
  f.Status = findings::kStatusValidated;
  f.Resolved.emplace();
  f.Resolved->FilePath = path;
  f.Resolved->OldPath = path;
  f.Resolved->NewPath = path;
  f.Resolved->NewLine = 3;
  f.Resolved->Score = 100;
  return f;
}

// The first line "### High: <title>" is the form FromComment parses. Each comment is resolvable
// and belongs to `thread`.
scm::Comment InlineBy(int64_t author, const findings::Finding& f,
                      std::string thread) {
  scm::Comment c{1,
                 "### High: " + f.Title + "\n\n" +
                     findings::FindingMarker(findings::Fingerprint(f)),
                 author == kSelf.ID ? kSelf.Username : "mallory"};
  c.AuthorID = author;
  c.ThreadID = std::move(thread);
  c.Inline = true;
  c.Path = f.FilePath;
  c.Resolvable = true;
  return c;
}

scm::Comment ReplyBy(int64_t author, std::string thread) {
  scm::Comment c{2, "I disagree", "someone"};
  c.AuthorID = author;
  c.ThreadID = std::move(thread);
  return c;
}

std::vector<std::string> Titles(
    const std::vector<findings::TrackedFinding>& l) {
  std::vector<std::string> out;
  for (const auto& f : l) out.push_back(f.Title);
  return out;
}

// kept is reported again, so it stays open. gone is no longer reported on analysed a.py, so it is
// fixed and t2 is resolved. answered is fixed, but t3 has a reply by 99, so it stays unresolved.
// elsewhere is in unanalysed b.py, so it stays open. fresh has only user 99's marker, so it is
// New.
TEST(LivingPlanTest, SortsEarlierFindingsByWhatThisRunSaw) {
  const findings::Finding kept = Placed("a.py", "kept");
  const findings::Finding gone = Placed("a.py", "gone");
  const findings::Finding answered = Placed("a.py", "answered");
  const findings::Finding elsewhere = Placed("b.py", "elsewhere");
  const findings::Finding fresh = Placed("a.py", "fresh");
  const std::vector<scm::Comment> comments = {
      InlineBy(kSelf.ID, kept, "t1"),
      InlineBy(kSelf.ID, gone, "t2"),
      InlineBy(kSelf.ID, answered, "t3"),
      ReplyBy(99, "t3"),
      InlineBy(kSelf.ID, elsewhere, "t4"),
      // Someone else's marker does not make a finding "already posted".
      InlineBy(99, fresh, "t5"),
  };
  const PriorReview prior = ReadPriorReview(comments, kSelf);
  EXPECT_EQ(prior.Inline.size(), 4u);

  const std::vector<findings::Finding> reported = {kept, fresh};
  const LivingPlan plan =
      PlanLivingReview(prior, {&reported[0], &reported[1]}, reported, {"a.py"});
  ASSERT_EQ(plan.New.size(), 1u);
  EXPECT_EQ(plan.New[0]->Title, "fresh");
  // Postable matches come first (kept), then earlier findings in their merged order (elsewhere).
  EXPECT_EQ(Titles(plan.StillOpen),
            (std::vector<std::string>{"kept", "elsewhere"}));
  EXPECT_EQ(Titles(plan.Fixed), (std::vector<std::string>{"gone", "answered"}));
  // Only the thread nobody answered is resolved.
  EXPECT_EQ(plan.Resolve, (std::vector<std::string>{"t2"}));
}

TEST(LivingPlanTest, TheLatestOwnSummaryCarriesItsRecord) {
  const findings::Finding open = Placed("c.py", "carried");
  findings::SummaryRecord record;
  record.HeadSHA = "1111";
  record.Findings = {Track(open)};
  scm::Comment ours{10, "## Summary\n" + findings::SummaryMarker(record),
                    "review-bot"};
  ours.AuthorID = kSelf.ID;
  findings::SummaryRecord forged;
  forged.HeadSHA = "6666";
  // Written after ours but by another user, so its forged head must not replace our record.
  scm::Comment theirs{11, findings::SummaryMarker(forged), "mallory"};
  theirs.AuthorID = 99;

  const PriorReview prior = ReadPriorReview({ours, theirs}, kSelf);
  ASSERT_TRUE(prior.Summary.has_value());
  EXPECT_EQ(prior.Summary->ID, 10);
  EXPECT_EQ(prior.Record->HeadSHA, "1111");

  // c.py was not analysed: the finding stays open, and is not posted again
  // when reported.
  LivingPlan plan = PlanLivingReview(prior, {}, {}, {"a.py"});
  EXPECT_EQ(Titles(plan.StillOpen), (std::vector<std::string>{"carried"}));
  plan = PlanLivingReview(prior, {&open}, {open}, {"c.py"});
  EXPECT_TRUE(plan.New.empty());
  EXPECT_EQ(plan.StillOpen.size(), 1u);
  plan = PlanLivingReview(prior, {}, {}, {"c.py"});
  EXPECT_EQ(Titles(plan.Fixed), (std::vector<std::string>{"carried"}));
  EXPECT_TRUE(plan.Resolve.empty());  // no thread of ours to resolve

  const std::string section = FormatHistorySection(0, plan);
  EXPECT_NE(section.find("- Fixed since the last run: 1\n"), std::string::npos);
  // The severity "high" is title-cased, and the tracked path is appended.
  EXPECT_NE(section.find("- High: carried (in c.py)\n"), std::string::npos);
}

}  // namespace
}  // namespace cmd
