/*
 * Tests Resolve and ResolveAll against a parsed three-hunk diff and small hand-built diffs. A
 * table of hints checks the placed new line, the score and the reason text, which is copied
 * literally from the resolver. Separate tests pin the tie-breaking order, distance arithmetic at
 * the limits of int64_t, the paths kept on an anchor that found no line, and exact-path lookup,
 * including duplicate and empty paths.
 */
#include "anchors/resolver.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "diff/parser.h"

namespace anchors {
namespace {

using findings::AnchorHint;
using findings::Finding;
using findings::ResolvedAnchor;

// Hunk one holds the first db.query line, and hunk two holds the second one plus the refresh
// symbol. Hunk three only deletes, so its context lines have no added line to move to. The
// trailing comments give each kept line's new number.
constexpr char kAuthDiff[] =
    "diff --git a/auth.py b/auth.py\n"
    "--- a/auth.py\n"
    "+++ b/auth.py\n"
    "@@ -1,4 +1,5 @@\n"
    " def login(user):\n"  // new 1
    "-    q = \"select \" + user\n"
    "+    q = build_query(user)\n"  // new 2
    "+    rows = db.query(q)\n"     // new 3
    " \n"                           // new 4
    "     return rows\n"            // new 5
    "@@ -20,3 +22,4 @@ class Store:\n"
    " def refresh(self):\n"                        // new 22
    "     self.items = {}\n"                       // new 23
    "+    rows = db.query(other)  # \u00c9cole\n"  // new 24
    "     return None\n"                           // new 25
    "@@ -40,3 +43,2 @@\n"
    " def cleanup():\n"  // new 43
    "-    os.remove(tmp)\n"
    "     log(\"done\")\n";  // new 44

// A parse failure is reported but still yields an empty diff, so the table then fails case by case
// instead of crashing.
diff::FileDiff AuthDiff() {
  auto lines = diff::ParseUnifiedDiff("auth.py", kAuthDiff);
  EXPECT_TRUE(lines.has_value());
  return {"auth.py", "auth.py", lines.value_or(std::vector<diff::DiffLine>{})};
}

TEST(ResolveTest, ScoresAndReasons) {
  constexpr char kExact[] = "exact near_text match on added line";
  constexpr char kSymbol[] = "near_text match on added line, closest to symbol";
  constexpr char kAmbiguous[] =
      "near_text match on added line (ambiguous, multiple matches)";
  constexpr char kContext[] =
      "near_text match on context line, attached to nearest added line";
  constexpr char kNone[] =
      "no anchor match found for near_text or fallback_near_text";
  const struct {
    const char* name;
    AnchorHint hint;
    std::optional<int64_t> line;
    int64_t score;
    const char* reason;
  } cases[] = {
      {"single added match, case and blanks ignored",
       {"", "  DB.QUERY(q) ", "", false},
       3,
       100,
       kExact},
      {"two matches, no symbol",
       {"", "db.query(", "", false},
       3,
       50,
       kAmbiguous},
      {"symbol between decides",
       {"refresh", "db.query(", "", false},
       24,
       120,
       kSymbol},
      {"symbol on no line",
       {"nosuch", "db.query(", "", false},
       3,
       50,
       kAmbiguous},
      {"blank symbol", {"  ", "db.query(", "", false}, 3, 50, kAmbiguous},
      // The first line holding the letters decides, whatever it is.
      {"short symbol matches anywhere",
       {"USER", "db.query(", "", false},
       3,
       120,
       kSymbol},
      {"context only goes to nearest added line of its hunk",
       {"", "return rows", "", false},
       3,
       80,
       kContext},
      {"context in a hunk that only deletes",
       {"", "log(\"done\")", "", false},
       std::nullopt,
       0,
       kNone},
      {"deleted lines are never searched",
       {"", "os.remove", "", false},
       std::nullopt,
       0,
       kNone},
      {"fallback after a miss",
       {"", "nowhere", "build_query", false},
       2,
       90,
       kExact},
      {"fallback on context",
       {"", "nowhere", "self.items", false},
       24,
       70,
       kContext},
      {"fallback ambiguous",
       {"", "nowhere", "DB.query", false},
       3,
       40,
       kAmbiguous},
      {"fallback with symbol",
       {"refresh", "nowhere", "db.query", false},
       24,
       110,
       kSymbol},
      {"symbol only in a hunk heading",
       {"store", "nowhere", "db.query", false},
       3,
       40,
       kAmbiguous},
      {"fallback only when near text misses",
       {"", "build_query", "db.query(other)", false},
       2,
       100,
       kExact},
      {"blank fallback",
       {"", "nowhere", " \t ", false},
       std::nullopt,
       0,
       kNone},
      {"blank near text", {"", " ", "", true}, std::nullopt, 0, kNone},
      {"unicode lower-casing", {"", "\u00e9COLE", "", false}, 24, 100, kExact},
  };
  // The "unicode lower-casing" case needs base::ToLower to fold the capital É of the pattern onto
  // the letter in the line.
  const diff::FileDiff fd = AuthDiff();
  for (const auto& c : cases) {
    ResolvedAnchor a = Resolve(c.hint, fd);
    EXPECT_EQ(a.NewLine, c.line) << c.name;
    // Every placement in this table lands on an added line or nowhere, and neither kind carries an
    // old line number here.
    EXPECT_EQ(a.OldLine, std::nullopt) << c.name;
    EXPECT_EQ(a.Score, c.score) << c.name;
    EXPECT_EQ(a.Reason, c.reason) << c.name;
    // Unplaced anchors also take firstPath, so the path is set in every case.
    EXPECT_EQ(a.FilePath, "auth.py") << c.name;
  }
}

// Context lines get an old number equal to the new one; added lines get none.
diff::DiffLine Line(diff::DiffLineKind kind, int64_t new_line, int64_t hunk,
                    std::string text) {
  diff::DiffLine l;
  l.Kind = kind;
  l.NewLine = new_line;
  if (kind == diff::DiffLineKind::kContext) l.OldLine = new_line;
  l.HunkIndex = hunk;
  l.Text = std::move(text);
  return l;
}

TEST(ResolveTest, TiesGoToTheFirstInDiffOrder) {
  using K = diff::DiffLineKind;
  diff::FileDiff fd{
      "",
      "t.go",
      {Line(K::kAdded, 1, 0, "call()"), Line(K::kContext, 2, 0, "mid"),
       Line(K::kAdded, 3, 0, "call()")}};
  ResolvedAnchor a = Resolve({"mid", "call", "", false}, fd);
  EXPECT_EQ(a.NewLine, 1);
  EXPECT_EQ(a.Score, 120);
  a = Resolve({"", "mid", "", false}, fd);
  EXPECT_EQ(a.NewLine, 1);
  EXPECT_EQ(a.Score, 80);
}

// From kMax, the gap to kMax - 1 is 1 and the gap to kMin is 2^64 - 1, which signed arithmetic
// could not hold. Both the symbol path and the context path must pick kMax - 1.
TEST(ResolveTest, ExtremeLineNumbersDoNotOverflow) {
  using K = diff::DiffLineKind;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  diff::FileDiff fd{
      "",
      "big.c",
      {Line(K::kAdded, kMin, 0, "x"), Line(K::kAdded, kMax - 1, 0, "x"),
       Line(K::kContext, kMax, 0, "sym ctx")}};
  EXPECT_EQ(Resolve({"sym", "x", "", false}, fd).NewLine, kMax - 1);
  EXPECT_EQ(Resolve({"", "ctx", "", false}, fd).NewLine, kMax - 1);
}

TEST(ResolveTest, UnplacedAnchorKeepsTheFilePaths) {
  // An empty NewPath makes firstPath fall back to OldPath, so the unplaced anchor still names
  // gone.py.
  diff::FileDiff deleted{"gone.py", "", {}};
  ResolvedAnchor a = Resolve({"", "x", "", false}, deleted);
  EXPECT_EQ(a.FilePath, "gone.py");
  EXPECT_EQ(a.OldPath, "gone.py");
  EXPECT_EQ(a.NewPath, "");
  EXPECT_EQ(a.NewLine, std::nullopt);
}

TEST(ResolveAllTest, LooksUpEveryFindingByExactPath) {
  // The second diff, with the same NewPath, replaces this one in the index, which is why the
  // resolved anchors report old_auth.py.
  diff::FileDiff first{"auth.py", "auth.py", {}};  // replaced by the later one
  diff::FileDiff renamed{"", "", AuthDiff().Lines};  // no NewPath: not indexed
  std::vector<diff::FileDiff> diffs = {first, AuthDiff(), renamed};
  diffs[1].OldPath = "old_auth.py";

  auto make = [](std::string path, std::string status) {
    Finding f;
    f.FilePath = std::move(path);
    f.Anchor.NearText = "build_query";
    f.Status = std::move(status);
    return f;
  };
  // Status plays no part: the invalid finding is resolved exactly like the validated one.
  std::vector<Finding> list = {make("auth.py", findings::kStatusValidated),
                               make("auth.py", findings::kStatusInvalid),
                               make("./auth.py", findings::kStatusInvalid),
                               make("", findings::kStatusInvalid)};
  std::vector<Finding>& out = ResolveAll(list, diffs);
  EXPECT_EQ(&out, &list);

  for (int i : {0, 1}) {
    ASSERT_TRUE(list[i].Resolved.has_value());
    EXPECT_EQ(list[i].Resolved->NewLine, 2);
    EXPECT_EQ(list[i].Resolved->OldPath, "old_auth.py");
    EXPECT_EQ(list[i].Resolved->Score, 100);
  }
  ASSERT_TRUE(list[2].Resolved.has_value());
  EXPECT_EQ(list[2].Resolved->FilePath, "./auth.py");
  EXPECT_EQ(list[2].Resolved->NewPath, "");
  EXPECT_EQ(list[2].Resolved->Reason, "no diff found for \"./auth.py\"");
  EXPECT_EQ(list[2].Resolved->Score, 0);
  EXPECT_EQ(list[2].Resolved->NewLine, std::nullopt);
  EXPECT_EQ(list[3].Resolved->Reason, "no diff found for \"\"");
}

}  // namespace
}  // namespace anchors
