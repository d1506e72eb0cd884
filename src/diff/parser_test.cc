/*
 * Tests the diff parser and the changed-line map built from its output. Table-driven cases pin
 * line numbers, hunk indices and skipped lines for ParseUnifiedDiff, and the exact messages for
 * bad headers. Batch tests check how Parse picks a file's path and fails as a whole, while
 * ParseEach keeps the files that did parse. Further tests check that lines and the map stay
 * readable once the parsed batch is gone, and a fixture runs git on temporary files to check each
 * numbered line against the file it names.
 */
#include "diff/parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diff/line_map.h"

namespace diff {
namespace {

using Kind = DiffLineKind;

// One expected DiffLine; an empty optional marks a side the line does not exist on, such as the
// new number of a deleted line.
struct Expect {
  Kind kind;
  std::optional<int64_t> old_line;
  std::optional<int64_t> new_line;
  std::string text;
  int64_t hunk;
};

// Every FilePath must be "f.go", so only results parsed under that path fit here; the size check
// comes first so got[i] never runs past the end.
void ExpectLines(const std::vector<DiffLine>& got,
                 const std::vector<Expect>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].FilePath, "f.go");
    EXPECT_EQ(got[i].Kind, want[i].kind);
    EXPECT_EQ(got[i].OldLine, want[i].old_line);
    EXPECT_EQ(got[i].NewLine, want[i].new_line);
    EXPECT_EQ(got[i].Text, want[i].text);
    EXPECT_EQ(got[i].HunkIndex, want[i].hunk);
  }
}

// Short name for the missing-number marker, so each expected row fits on one line.
constexpr auto N = std::nullopt;

TEST(ParseUnifiedDiffTest, NumbersLinesOfEveryShape) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expect> want;
  };
  // In "header without counts" the context line takes both starts, 5 and 7, the deleted line gets
  // old 6 and no new number, and the added line gets new 8, since only context and added lines
  // advance the new counter; in the second-hunk case the header resets the counters to 20 and 30
  // and the hunk index becomes 1.
  const std::vector<Case> cases = {
      {"new file",
       "diff --git a/f.go b/f.go\n--- /dev/null\n+++ b/f.go\n"
       "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n",
       {{Kind::kAdded, N, 1, "a", 0},
        {Kind::kAdded, N, 2, "b", 0},
        {Kind::kAdded, N, 3, "c", 0}}},
      {"header without counts",
       "@@ -5 +7 @@\n ctx\n-old\n+new\n",
       {{Kind::kContext, 5, 7, "ctx", 0},
        {Kind::kDeleted, 6, N, "old", 0},
        {Kind::kAdded, N, 8, "new", 0}}},
      {"section heading ignored",
       "@@ -10,6 +10,8 @@ func main() {\n x\n",
       {{Kind::kContext, 10, 10, "x", 0}}},
      {"second hunk restarts counters",
       "@@ -1,2 +1,2 @@\n a\n-b\n+B\n@@ -20,1 +30,2 @@\n c\n+d\n",
       {{Kind::kContext, 1, 1, "a", 0},
        {Kind::kDeleted, 2, N, "b", 0},
        {Kind::kAdded, N, 2, "B", 0},
        {Kind::kContext, 20, 30, "c", 1},
        {Kind::kAdded, N, 31, "d", 1}}},
      {"no-newline marker and empty lines skipped",
       "@@ -1,2 +1,2 @@\n-x\n\\ No newline at end of file\n\n+y\n z\n",
       {{Kind::kDeleted, 1, N, "x", 0},
        {Kind::kAdded, N, 1, "y", 0},
        {Kind::kContext, 2, 2, "z", 0}}},
      {"CRLF kept in text",
       "@@ -1 +1 @@\r\n-a\r\n+b\r\n \r\n",
       {{Kind::kDeleted, 1, N, "a\r", 0},
        {Kind::kAdded, N, 1, "b\r", 0},
        {Kind::kContext, 2, 2, "\r", 0}}},
      {"file headers inside a hunk are lines",
       "@@ -1 +1 @@\n--- a\n+++ b\n",
       {{Kind::kDeleted, 1, N, "-- a", 0}, {Kind::kAdded, N, 1, "++ b", 0}}},
      {"unknown first byte ignored, hunk goes on",
       "@@ -1 +1 @@\n~x\n+y\nindex 1..2\n+z",
       {{Kind::kAdded, N, 1, "y", 0}, {Kind::kAdded, N, 2, "z", 0}}},
      {"one-byte lines give empty text",
       "@@ -1 +1 @@\n-\n+\n \n",
       {{Kind::kDeleted, 1, N, "", 0},
        {Kind::kAdded, N, 1, "", 0},
        {Kind::kContext, 2, 2, "", 0}}},
      {"empty text", "", {}},
      {"no hunk header", "diff --git a/x b/x\n+not a line\n-nor this\n", {}},
      {"invalid UTF-8 carried through",
       "@@ -1 +1 @@\n+\xff\xfe\xc3\n",
       {{Kind::kAdded, N, 1, "\xff\xfe\xc3", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseUnifiedDiff("f.go", c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ExpectLines(*got, c.want);
  }
}

// Each failure quotes the header line as given, without its newline but with any invalid bytes; a
// start line beyond int64 fails with a message naming its side.
TEST(ParseUnifiedDiffTest, RejectsMalformedHeaders) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"@@@ -1,2 -1,2 +1,3 @@@\n",
       R"(invalid hunk header: "@@@ -1,2 -1,2 +1,3 @@@")"},
      {"@@ -1 +1 @@\n+a\n@@ bad\n", R"(invalid hunk header: "@@ bad")"},
      {"@@ -a +1 @@\xff\n", R"(invalid hunk header: "@@ -a +1 @@\xff")"},
      {"@@ -99999999999999999999 +1 @@\n",
       "invalid old line number in hunk header \"@@ -99999999999999999999 +1 "
       "@@\": strconv.ParseInt: parsing \"99999999999999999999\": value out "
       "of range"},
      {"@@ -1 +9223372036854775808 @@\n",
       "invalid new line number in hunk header \"@@ -1 +9223372036854775808 "
       "@@\": strconv.ParseInt: parsing \"9223372036854775808\": value out of "
       "range"},
  };
  for (const Case& c : cases) {
    auto got = ParseUnifiedDiff("f.go", c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
  // The largest start line still fits; counting past it stays defined.
  auto max = ParseUnifiedDiff("f", "@@ -9223372036854775807 +1 @@\n x\n-y\n");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->at(0).OldLine, INT64_MAX);
  // The deleted line that follows moves the old counter one past INT64_MAX, and the test pins the
  // wrapped value.
  EXPECT_EQ(max->at(1).OldLine, INT64_MIN);
}

TEST(ParseTest, ChoosesPathAndFailsWholeBatch) {
  // A whitespace-only path is passed over, a chosen path keeps its spaces, the path given second
  // is the last resort, and empty text still yields a file with no lines.
  auto files = Parse({
      RawDiff{"file", "old", "  ", "@@ -1 +1 @@\n+a\n"},
      RawDiff{" \t", "", " new ", "@@ -1 +1 @@\n+b\n"},
      RawDiff{"", "only-old", "", "@@ -1 +1 @@\n+c\n"},
      RawDiff{"", "", "", ""},
  });
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ((*files)[0].NewPath, "file");
  EXPECT_EQ((*files)[0].OldPath, "old");
  EXPECT_EQ((*files)[0].Lines[0].FilePath, "file");
  EXPECT_EQ((*files)[1].NewPath, " new ");  // chosen untrimmed
  EXPECT_EQ((*files)[1].OldPath, "");
  EXPECT_EQ((*files)[2].NewPath, "only-old");
  EXPECT_EQ((*files)[3].NewPath, "");
  EXPECT_TRUE((*files)[3].Lines.empty());

  // a.go parses, but b.go's bad header fails the whole batch; the error names the failing file's
  // chosen path.
  auto bad = Parse({RawDiff{"a.go", "", "a.go", "@@ -1 +1 @@\n+ok\n"},
                    RawDiff{"b.go", "", "b.go", "@@@ -1 -1 +1 @@@\n"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().message(),
      R"(parse diff for "b.go": invalid hunk header: "@@@ -1 -1 +1 @@@")");
}

TEST(ParseEachTest, LeavesOutOnlyTheBrokenFiles) {
  // c.go's first hunk is valid but its second header overflows, and the whole file is still left
  // out rather than kept in part; errors keep input order.
  ParsedDiffs got = ParseEach({
      RawDiff{"a.go", "", "a.go", "@@ -1 +1 @@\n+ok\n"},
      RawDiff{"b.go", "", "b.go", "@@@ -1 -1 +1 @@@\n"},
      RawDiff{"c.go", "", "c.go",
              "@@ -1 +1 @@\n+x\n@@ -99999999999999999999 +1 @@\n"},
      RawDiff{"d.go", "old.go", "d.go", "@@ -1 +1 @@\n+fine\n"},
  });
  ASSERT_EQ(got.Files.size(), 2u);
  EXPECT_EQ(got.Files[0].NewPath, "a.go");
  EXPECT_EQ(got.Files[1].NewPath, "d.go");
  EXPECT_EQ(got.Files[1].OldPath, "old.go");
  EXPECT_EQ(got.Files[1].Lines.at(0).Text, "fine");
  ASSERT_EQ(got.Errors.size(), 2u);
  EXPECT_EQ(
      got.Errors[0].message(),
      R"(parse diff for "b.go": invalid hunk header: "@@@ -1 -1 +1 @@@")");
  EXPECT_TRUE(got.Errors[1].message().starts_with(
      R"(parse diff for "c.go": invalid old line number)"));
}

TEST(BuildChangedLineMapTest, KeysAddedLinesByNewNumber) {
  // Only added lines get keys, by new number: for a.go, Y at 2 and Z at 3, while x and y get none;
  // a file with only deletions still gets an empty entry.
  auto files = Parse({
      RawDiff{"a.go", "", "a.go", "@@ -1,2 +1,3 @@\n x\n-y\n+Y\n+Z\n"},
      RawDiff{"only-deleted.go", "", "only-deleted.go",
              "@@ -1,2 +1 @@\n x\n-y\n"},
      RawDiff{"", "", "", "@@ -1 +1 @@\n+lost\n"},
      // Same key again: shares the entry, and its line 2 replaces a.go's.
      RawDiff{"a.go", "", "a.go", "@@ -1 +2 @@\n+second\n"},
  });
  ASSERT_TRUE(files.has_value());
  (*files)[2].OldPath = "  ";
  ChangedLineMap map = BuildChangedLineMap(*files);
  // Two entries: the third file, whose paths are all blank once OldPath is set to spaces, gets
  // none.
  ASSERT_EQ(map.size(), 2u);
  ASSERT_TRUE(map.contains("only-deleted.go"));
  EXPECT_TRUE(map["only-deleted.go"].empty());
  const auto& a = map["a.go"];
  ASSERT_EQ(a.size(), 2u);
  // The second a.go's added line at new 2 replaced Y, and Z from the first remains.
  EXPECT_EQ(a.at(2).Text, "second");
  EXPECT_EQ(a.at(3).Text, "Z");
  EXPECT_EQ(a.at(3).Kind, DiffLineKind::kAdded);

  FileDiff by_old{"old-only", "", {}};
  EXPECT_TRUE(BuildChangedLineMap({by_old}).contains("old-only"));
}

TEST(ParseTest, LinesAndTheLineMapOutliveTheBatch) {
  // On the new side ctx is 1, first 2 and second 3; gone is deleted, so index 3 of Lines is the
  // line "second".
  const std::string text = "@@ -1,2 +1,3 @@\n ctx\n+first\n-gone\n+second\n";
  std::vector<RawDiff> batch = {RawDiff{"a.go", "", "a.go", text},
                                RawDiff{"b.go", "", "b.go", text}};
  auto copied = Parse(batch);  // the batch stays the caller's
  ASSERT_TRUE(copied.has_value());
  DiffLine kept;
  ChangedLineMap map;
  {
    // The moved batch gives its texts up to the lines; the result must still match the copying
    // parse line for line.
    auto moved = Parse(std::move(batch));
    ASSERT_TRUE(moved.has_value());
    ASSERT_EQ(moved->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*moved)[i].Lines, (*copied)[i].Lines);
    }
    kept = (*moved)[1].Lines[3];
    map = BuildChangedLineMap(*moved);
  }
  // With the moved result out of scope and the copy's lines dropped, kept and map must hold their
  // own buffer references for the reads below.
  copied = base::Fail("dropped");
  EXPECT_EQ(kept.FilePath, "b.go");
  EXPECT_EQ(kept.Text, "second");
  EXPECT_EQ(map["a.go"].at(2).Text, "first");
  EXPECT_EQ(map["b.go"].at(3).FilePath, "b.go");
  // b.go's new side runs from 1 to 3 only, so find gives null for 4.
  EXPECT_EQ(map["b.go"].find(4), nullptr);
}

TEST(DiffLineKindTest, Names) {
  EXPECT_EQ(ToString(DiffLineKind::kAdded), "added");
  EXPECT_EQ(ToString(DiffLineKind::kDeleted), "deleted");
  EXPECT_EQ(ToString(DiffLineKind::kContext), "context");
}

// Real git output: every numbered line must be the line git saw on its side.
class RealGitDiffTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the Xs of tmpl in place, so dir_ takes the created directory's name.
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-diff-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode, so CR bytes reach git unchanged.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Splits on LF only and keeps any CR, as the parser keeps it in line text; a final line without
  // LF is kept and a trailing LF adds no empty line, so line n is index n - 1.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(RealGitDiffTest, LineNumbersPointAtTheRightLines) {
  auto make = [](int n, auto&& line) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += line(i);
    return s;
  };
  struct Pair {
    std::string old_text, new_text, context;
  };
  std::vector<Pair> pairs = {
      {make(300, [](int i) { return "line " + std::to_string(i) + "\n"; }),
       make(300,
            [](int i) {
              // Multiples of 37 are deleted, of 23 rewritten and of 41 followed by a new line; no
              // number up to 300 is a multiple of two of these.
              if (i % 37 == 0) return std::string();  // deleted
              if (i % 23 == 0) return "changed " + std::to_string(i) + "\n";
              std::string s = "line " + std::to_string(i) + "\n";
              if (i % 41 == 0)
                s += "inserted after " + std::to_string(i) + "\n";
              return s;
            }),
       "1"},
      {"a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\nd\r\n", "3"},
      {"x\ny\nz", "x\nY\nz\nw", "2"},
      {"", "brand\nnew\n", "3"},
      {"gone\nfile\n", "", "0"},
      // Lines that read like file headers once prefixed: "--- 5", "+++ 7".
      {make(50,
            [](int i) {
              return (i % 5 == 0 ? "-- " : "\t") + std::to_string(i) + "\n";
            }),
       make(50,
            [](int i) {
              return (i % 7 == 0 ? "++ " : "\t") + std::to_string(i) + "\n";
            }),
       "2"},
  };
  for (size_t k = 0; k < pairs.size(); ++k) {
    SCOPED_TRACE(k);
    Write("old", pairs[k].old_text);
    Write("new", pairs[k].new_text);
    // core.autocrlf=false keeps line endings as written, --no-index diffs two plain files, and -U
    // takes the pair's context width.
    std::string cmd = "cd '" + dir_.string() +
                      "' && git -c core.autocrlf=false diff --no-index -U" +
                      pairs[k].context + " old new > out.diff 2>/dev/null";
    int rc = std::system(cmd.c_str());
    // git diff --no-index exits with 1 when the files differ, so any other status, 0 included,
    // fails the case.
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << "git diff failed";
    std::string text = Read("out.diff");
    auto lines = ParseUnifiedDiff("new", text);
    ASSERT_TRUE(lines.has_value()) << lines.error().message();
    auto old_lines = Lines(pairs[k].old_text);
    auto new_lines = Lines(pairs[k].new_text);
    size_t added = 0, deleted = 0;
    for (const DiffLine& l : *lines) {
      if (l.NewLine) {
        ASSERT_GE(*l.NewLine, 1);
        ASSERT_LE(*l.NewLine, static_cast<int64_t>(new_lines.size()));
        // Line n of the new file is new_lines[n - 1], and its text must match byte for byte.
        EXPECT_EQ(new_lines[*l.NewLine - 1], l.Text);
      }
      if (l.OldLine) {
        ASSERT_GE(*l.OldLine, 1);
        ASSERT_LE(*l.OldLine, static_cast<int64_t>(old_lines.size()));
        EXPECT_EQ(old_lines[*l.OldLine - 1], l.Text);
      }
      added += l.Kind == DiffLineKind::kAdded;
      deleted += l.Kind == DiffLineKind::kDeleted;
    }
    EXPECT_GT(added + deleted, 0u);
  }
}

}  // namespace
}  // namespace diff
