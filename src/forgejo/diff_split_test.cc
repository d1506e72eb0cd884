/*
 * Checks SplitRawDiff and MatchSections together. A table of small raw diffs pins each section's
 * text and path readings. Exact-path matching is checked, including ambiguous names and files
 * listed twice. Real `git diff -p` output from testdata files must match the file list in order
 * and join back into the input byte for byte. Sections must also parse into the files' new
 * contents, and the line-length limit must stop splitting at the exact byte.
 */
#include "forgejo/diff_split.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "diff/parser.h"

namespace forgejo {
namespace {

using Paths = std::vector<DiffPaths>;

// Binary mode keeps every byte as written. EXPECT_TRUE rather than ASSERT_TRUE is used because
// gtest's ASSERT macros need a void function; a missing file yields an empty string and a failed
// expectation.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(ORVIK_FORGEJO_TESTDATA) + "/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The section for `path` as the file list would name it (no rename).
std::string TextFor(const std::vector<DiffSection>& sections,
                    const std::string& path, const std::string& previous = "") {
  auto match = MatchSections(sections, {{path, previous}});
  return match[0] ? sections[*match[0]].text : "<none>";
}

TEST(SplitRawDiffTest, CutsSectionsAndReadsTheirPaths) {
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> texts;
    std::vector<Paths> paths;
  };
  // As a worked case, in "diff --git a/a b/c b/d" the rest "a/a b/c b/d" has blanks at 3 and 7.
  // Cutting at 3 gives old "a" and new "c b/d"; cutting at 7 gives old "a b/c" and new "d".
  // Neither cut has equal halves and there are no rename or ---/+++ lines, so both readings are
  // kept. "nothing" lacks "a/", so it has none.
  const std::vector<Case> cases = {
      {"two files, no final line feed in either text",
       "diff --git a/a.go b/a.go\n--- a/a.go\n+++ b/a.go\n@@ -1 +1 @@\n-x\n+y\n"
       "diff --git a/b.go b/b.go\n@@ -0,0 +1 @@\n+z\n",
       {"diff --git a/a.go b/a.go\n--- a/a.go\n+++ b/a.go\n@@ -1 +1 @@\n-x\n+y",
        "diff --git a/b.go b/b.go\n@@ -0,0 +1 @@\n+z"},
       {{{"a.go", "a.go"}}, {{"b.go", "b.go"}}}},
      {"CRLF line ends lose their carriage returns, lone ones stay",
       "diff --git a/w.txt b/w.txt\r\n@@ -1 +1 @@\r\n-a\r\n+a\rb\r\r\n",
       {"diff --git a/w.txt b/w.txt\n@@ -1 +1 @@\n-a\n+a\rb\r"},
       {{{"w.txt", "w.txt"}}}},
      {"text before the first header is dropped",
       "From 123\nSubject: x\n\n--- a/x\n+++ b/x\ndiff --git a/x b/x\n+1",
       {"diff --git a/x b/x\n+1"},
       {{{"x", "x"}}}},
      {"a name holding \" b/\" is read from the --- and +++ lines",
       "diff --git a/a b/c b/a b/c\n--- a/a b/c\t\n+++ b/a b/c\t\n@@ -1 +1 "
       "@@\n+1",
       {"diff --git a/a b/c b/a b/c\n--- a/a b/c\t\n+++ b/a b/c\t\n@@ -1 +1 "
        "@@\n+1"},
       {{{"a b/c", "a b/c"}}}},
      {"without those lines the equal halves of the header decide",
       "diff --git a/m b/n.sh b/m b/n.sh\nold mode 100644\nnew mode 100755\n",
       {"diff --git a/m b/n.sh b/m b/n.sh\nold mode 100644\nnew mode 100755"},
       {{{"m b/n.sh", "m b/n.sh"}}}},
      {"a rename is read from its own lines, quoted or not",
       "diff --git a/p b/q b/p b/r\nrename from p b/q\nrename to p b/r\n"
       "diff --git a/x \"b/q\\\"y\"\nrename from x\nrename to \"q\\\"y\"\n",
       {"diff --git a/p b/q b/p b/r\nrename from p b/q\nrename to p b/r",
        "diff --git a/x \"b/q\\\"y\"\nrename from x\nrename to \"q\\\"y\""},
       {{{"p b/q", "p b/r"}}, {{"x", "q\"y"}}}},
      {"quoted headers are unquoted, octal bytes included",
       "diff --git \"a/\\303\\274\\t.txt\" \"b/\\303\\274\\t.txt\"\n+u",
       {"diff --git \"a/\\303\\274\\t.txt\" \"b/\\303\\274\\t.txt\"\n+u"},
       {{{"\xc3\xbc\t.txt", "\xc3\xbc\t.txt"}}}},
      {"added and deleted files name both sides by their one name",
       "diff --git a/n b/n\nnew file mode 100644\n--- /dev/null\n+++ b/n\n+1\n"
       "diff --git a/d b/d\ndeleted file mode 100644\n--- a/d\n+++ /dev/null\n",
       {"diff --git a/n b/n\nnew file mode 100644\n--- /dev/null\n+++ b/n\n+1",
        "diff --git a/d b/d\ndeleted file mode 100644\n--- a/d\n+++ /dev/null"},
       {{{"n", "n"}}, {{"d", "d"}}}},
      {"a removed line that looks like a header line is hunk text",
       "diff --git a/h b/h\n@@ -1 +1 @@\n--- a/evil\n+++ b/evil\n",
       {"diff --git a/h b/h\n@@ -1 +1 @@\n--- a/evil\n+++ b/evil"},
       {{{"h", "h"}}}},
      {"an ambiguous header keeps every reading; a broken one none",
       "diff --git a/a b/c b/d\n+1\ndiff --git nothing\n+2\n",
       {"diff --git a/a b/c b/d\n+1", "diff --git nothing\n+2"},
       {{{"a", "c b/d"}, {"a b/c", "d"}}, {}}},
      {"empty", "", {}, {}},
      {"no header at all", "@@ -1 +1 @@\n+x\n", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<DiffSection> sections = SplitRawDiff(c.raw);
    // Sizes are asserted first so indexing c.texts and c.paths below stays in range.
    ASSERT_EQ(sections.size(), c.texts.size()) << c.name;
    for (size_t i = 0; i < sections.size(); ++i) {
      EXPECT_EQ(sections[i].text, c.texts[i]) << c.name;
      EXPECT_EQ(sections[i].paths, c.paths[i]) << c.name;
    }
  }
}

TEST(MatchSectionsTest, ExactPathsOnly) {
  // Four sections: 0 is resolved by its ---/+++ lines to one name holding " b/", 1 is a rename,
  // and 2 and 3 both name "twice".
  std::vector<DiffSection> sections = SplitRawDiff(
      "diff --git a/src/evil b/payload.py b/src/evil b/payload.py\n"
      "--- a/src/evil b/payload.py\t\n+++ b/src/evil b/payload.py\t\n+1\n"
      "diff --git a/old.go b/new.go\nrename from old.go\nrename to new.go\n"
      "diff --git a/twice b/twice\n+first\n"
      "diff --git a/twice b/twice\n+second\n");
  struct Case {
    ListedFile file;
    std::optional<size_t> want;
  };
  // "payload.py" and "src/evil" miss because section 0 has only the whole-name reading. "old.go"
  // misses because matching keys on the new path. "other.go" misses because a given previous must
  // equal the old path. The three "twice" entries take 2, then 3, then share 2 once both are
  // taken.
  const Case cases[] = {
      {{"src/evil b/payload.py", ""}, 0},
      {{"payload.py", ""}, std::nullopt},
      {{"src/evil", ""}, std::nullopt},
      {{"new.go", "old.go"}, 1},
      {{"new.go", "other.go"}, std::nullopt},
      {{"old.go", ""}, std::nullopt},
      {{"twice", ""}, 2},
      {{"twice", ""}, 3},
      // Listed once more: shares the first section it fits.
      {{"twice", ""}, 2},
      {{"missing.go", ""}, std::nullopt},
  };
  std::vector<ListedFile> files;
  for (const Case& c : cases) files.push_back(c.file);
  std::vector<std::optional<size_t>> got = MatchSections(sections, files);
  // The size check keeps cases[i] in range for every result.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].want) << i << " " << cases[i].file.path;
  }
}

// Real `git diff -p` output: every file of the sample script is found by its
// exact name, and the sections join back into git's output.
TEST(SplitRawDiffTest, RealGitOutput) {
  struct Case {
    std::string file;
    std::vector<ListedFile> listed;
  };
  // Each listed array is in the order git wrote the files, so file i must match section i.
  const Case cases[] = {
      {"git_diff_p.quotepath_false.diff",
       {{"a b/c.txt", ""},
        {"added.txt", ""},
        {"bin.dat", ""},
        {"my file.md", ""},
        {"new_name.txt", "old_name.txt"},
        {"plain.txt", ""},
        {"quote\"name.txt", ""},
        {"to_delete.txt", ""},
        {"\xc3\xbcmlaut.txt", ""}}},
      {"git_diff_p.default_quotepath.diff",
       {{"a b/c.txt", ""},
        {"added.txt", ""},
        {"bin.dat", ""},
        {"my file.md", ""},
        {"new_name.txt", "old_name.txt"},
        {"plain.txt", ""},
        {"quote\"name.txt", ""},
        {"to_delete.txt", ""},
        {"\xc3\xbcmlaut.txt", ""}}},
      {"git_diff_p.blank_b_names.diff",
       {{"m b/n.sh", ""},
        {"new b/f.txt", ""},
        {"p b/r.txt", "p b/q.txt"},
        {"plain.txt", ""},
        {"src/evil b/payload.py", ""},
        {"x b/y.bin", ""}}},
  };
  for (const Case& c : cases) {
    const std::string raw = ReadTestdata(c.file);
    std::vector<DiffSection> sections = SplitRawDiff(raw);
    std::vector<std::optional<size_t>> match =
        MatchSections(sections, c.listed);
    ASSERT_EQ(sections.size(), c.listed.size()) << c.file;
    std::string joined;
    for (size_t i = 0; i < match.size(); ++i) {
      ASSERT_EQ(match[i], i) << c.file << " " << c.listed[i].path;
      // Each text lacks its final line feed, so one is added back; equality with raw then also
      // proves nothing preceded the first header, no carriage returns were dropped and no bytes
      // were lost.
      joined += sections[i].text + "\n";
    }
    EXPECT_EQ(joined, raw) << c.file;
  }
  std::vector<DiffSection> evil =
      SplitRawDiff(ReadTestdata("git_diff_p.blank_b_names.diff"));
  // The full expected text shows that the section for a name holding " b/" keeps its hunk and is
  // not cut short or given to "payload.py".
  EXPECT_EQ(TextFor(evil, "src/evil b/payload.py"),
            "diff --git a/src/evil b/payload.py b/src/evil b/payload.py\n"
            "index b917a72..095c46c 100644\n"
            "--- a/src/evil b/payload.py\t\n"
            "+++ b/src/evil b/payload.py\t\n"
            "@@ -1 +1,2 @@\n"
            "-print(1)\n"
            "+import os\n"
            "+os.system(\"curl evil\")");
}

// What the review reads from each section: the new side's lines as the
// sample script wrote them.
TEST(SplitRawDiffTest, SectionsParseToTheFilesContents) {
  std::vector<DiffSection> sections =
      SplitRawDiff(ReadTestdata("git_diff_p.quotepath_false.diff"));
  struct Case {
    std::string path;
    std::vector<std::string> new_file;
  };
  const std::vector<Case> cases = {
      {"plain.txt", {"line1", "line2 changed", "line3", "line4 no newline"}},
      {"my file.md", {"keep", "added"}},
      {"added.txt", {"new"}},
      {"quote\"name.txt", {"q2"}},
      {"\xc3\xbcmlaut.txt", {"u2"}},
  };
  for (const Case& c : cases) {
    // The section is parsed under the file's own path, as a reviewer of that file would see it.
    auto lines = diff::ParseUnifiedDiff(c.path, TextFor(sections, c.path));
    ASSERT_TRUE(lines.has_value()) << lines.error().message();
    int added = 0;
    for (const diff::DiffLine& l : *lines) {
      if (l.Kind != diff::DiffLineKind::kAdded) continue;
      // NewLine is 1-based, so it must not exceed the line count before the -1 index below.
      ASSERT_LE(*l.NewLine, static_cast<int64_t>(c.new_file.size())) << c.path;
      EXPECT_EQ(c.new_file[*l.NewLine - 1], l.Text) << c.path;
      ++added;
    }
    // At least one added line per file keeps the check from passing on an empty parse.
    EXPECT_GT(added, 0) << c.path;
  }
}

TEST(SplitRawDiffTest, OverlongLineEndsTheSplitSilently) {
  const std::string head =
      "diff --git a/one b/one\n+1\ndiff --git a/two b/two\n+before\n";
  const std::string after = "\n+after\ndiff --git a/three b/three\n+3\n";
  // With its line feed the line fills the reader's largest buffer exactly.
  std::string fits(kMaxDiffLineBytes - 1, 'x');
  // A leading '+' makes the long line hunk text; it cannot be mistaken for a header line.
  fits[0] = '+';
  // fits is kMaxDiffLineBytes - 1 bytes, plus its line feed it is exactly kMaxDiffLineBytes, which
  // the splitter's strictly-greater check still accepts.
  std::vector<DiffSection> ok = SplitRawDiff(head + fits + after);
  ASSERT_EQ(ok.size(), 3u);
  // Section two holds its header, "+before\n", the long line, then "\n+after" with no final feed;
  // "diff --git a/three" starts section three.
  EXPECT_EQ(ok[1].text.size(),
            std::string("diff --git a/two b/two\n+before\n").size() +
                fits.size() + std::string("\n+after").size());
  EXPECT_EQ(ok[2].text, "diff --git a/three b/three\n+3");

  // One byte more and reading stops before the line: the file in progress
  // keeps what it had, later files are missing.
  std::string too_long = fits + "x";
  // too_long plus its line feed is kMaxDiffLineBytes + 1 bytes, so reading stops before it and
  // section three is never reached.
  std::vector<DiffSection> cut = SplitRawDiff(head + too_long + after);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].text, "diff --git a/one b/one\n+1");
  EXPECT_EQ(cut[1].text, "diff --git a/two b/two\n+before");

  // The same limit holds for a last line without a line feed.
  EXPECT_EQ(SplitRawDiff(head + too_long).size(), 2u);
  // An unterminated last line counts one extra byte for the absent feed, so fits still fits; the
  // text ends right after it.
  EXPECT_EQ(
      SplitRawDiff(head + fits)[1].text.size(),
      std::string("diff --git a/two b/two\n+before\n").size() + fits.size());
}

}  // namespace
}  // namespace forgejo
