#include "forgejo/diff_split.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diff/parser.h"

namespace forgejo {
namespace {

using Split = std::map<std::string, std::string>;

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(ORVIK_FORGEJO_TESTDATA) + "/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ParseDiffGitHeaderTest, CutsAtFirstBlankB) {
  struct Case {
    std::string line, old_path, new_path;
  };
  const std::vector<Case> cases = {
      {"diff --git a/x.go b/x.go", "x.go", "x.go"},
      {"diff --git a/old name.txt b/new name.txt", "old name.txt",
       "new name.txt"},
      {"diff --git a/dir/a.go b/dir/b.go  ", "dir/a.go", "dir/b.go"},
      // The old path holds " b/": the cut lands inside it.
      {"diff --git a/a b/c.txt b/a b/c.txt", "a", "c.txt b/a b/c.txt"},
      {"diff --git \"a/q\\\"x\" \"b/q\\\"x\"", "", ""},
      {"diff --git a/no-new-side", "", ""},
      {"diff --git a/x b/", "x", ""},
      {"index 123..456", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    auto [o, n] = parseDiffGitHeader(c.line);
    EXPECT_EQ(o, c.old_path) << c.line;
    EXPECT_EQ(n, c.new_path) << c.line;
  }
}

TEST(SplitRawDiffByFileTest, CutsPerFile) {
  struct Case {
    const char* name;
    std::string raw;
    Split want;
  };
  const std::vector<Case> cases = {
      {"two files, no final line feed in either text",
       "diff --git a/a.go b/a.go\n--- a/a.go\n+++ b/a.go\n@@ -1 +1 @@\n-x\n+y\n"
       "diff --git a/b.go b/b.go\n@@ -0,0 +1 @@\n+z\n",
       {{"a.go",
         "diff --git a/a.go b/a.go\n--- a/a.go\n+++ b/a.go\n@@ -1 +1 "
         "@@\n-x\n+y"},
        {"b.go", "diff --git a/b.go b/b.go\n@@ -0,0 +1 @@\n+z"}}},
      {"CRLF line ends lose their carriage returns",
       "diff --git a/w.txt b/w.txt\r\n@@ -1 +1 @@\r\n-a\r\n+b\r\n",
       {{"w.txt", "diff --git a/w.txt b/w.txt\n@@ -1 +1 @@\n-a\n+b"}}},
      {"lone carriage returns inside a line stay",
       "diff --git a/w.txt b/w.txt\n+a\rb\r\r\n",
       {{"w.txt", "diff --git a/w.txt b/w.txt\n+a\rb\r"}}},
      {"text before the first header is dropped",
       "From 123\nSubject: x\n\n--- a/x\n+++ b/x\ndiff --git a/x b/x\n+1",
       {{"x", "diff --git a/x b/x\n+1"}}},
      {"rename found under both paths",
       "diff --git a/old.go b/new.go\nrename from old.go\nrename to new.go\n",
       {{"new.go",
         "diff --git a/old.go b/new.go\nrename from old.go\nrename to new.go"},
        {"old.go",
         "diff --git a/old.go b/new.go\nrename from old.go\nrename to "
         "new.go"}}},
      {"old path never replaces another file's text",
       "diff --git a/keep.go b/keep.go\n+mine\n"
       "diff --git a/keep.go b/moved.go\n+theirs\n",
       {{"keep.go", "diff --git a/keep.go b/keep.go\n+mine"},
        {"moved.go", "diff --git a/keep.go b/moved.go\n+theirs"}}},
      {"later chunk for the same path wins",
       "diff --git a/d.go b/d.go\n+first\ndiff --git a/d.go b/d.go\n+second",
       {{"d.go", "diff --git a/d.go b/d.go\n+second"}}},
      {"a new file's text replaces an earlier old-path entry",
       "diff --git a/r.go b/s.go\n+1\ndiff --git a/r.go b/r.go\n+2\n",
       {{"s.go", "diff --git a/r.go b/s.go\n+1"},
        {"r.go", "diff --git a/r.go b/r.go\n+2"}}},
      {"unreadable header drops its file",
       "diff --git a/x b/x\n+1\ndiff --git a/nothing\n+2\n",
       {{"x", "diff --git a/x b/x\n+1"}}},
      {"empty lines inside a file are kept",
       "diff --git a/e b/e\n\n \n\n",
       {{"e", "diff --git a/e b/e\n\n \n"}}},
      {"empty", "", {}},
      {"blanks only", " \n\t\r\n  ", {}},
      {"no header at all", "@@ -1 +1 @@\n+x\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitRawDiffByFile(c.raw), c.want) << c.name;
  }
}

// The same lines an exact copy of git's own output would give, for the
// files this splitter can name.
TEST(SplitRawDiffByFileTest, RealGitOutputWithForgejoSettings) {
  const std::string raw = ReadTestdata("git_diff_p.quotepath_false.diff");
  Split split = splitRawDiffByFile(raw);

  std::vector<std::string> keys;
  for (const auto& [k, v] : split) keys.push_back(k);
  // "a b/c.txt" is cut at the " b/" inside its own name, and the quoted
  // header of quote"name.txt is not recognised: neither is found by name.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "a", "added.txt", "bin.dat", "c.txt b/a b/c.txt",
                      "my file.md", "new_name.txt", "old_name.txt", "plain.txt",
                      "to_delete.txt", "ümlaut.txt"}));

  EXPECT_EQ(split["my file.md"],
            "diff --git a/my file.md b/my file.md\n"
            "index 2fa992c..3b39900 100644\n"
            "--- a/my file.md\t\n"
            "+++ b/my file.md\t\n"
            "@@ -1 +1,2 @@\n"
            " keep\n"
            "+added");
  EXPECT_EQ(split["bin.dat"],
            "diff --git a/bin.dat b/bin.dat\n"
            "index 8352675..1592e5c 100644\n"
            "Binary files a/bin.dat and b/bin.dat differ");
  const std::string rename =
      "diff --git a/old_name.txt b/new_name.txt\n"
      "similarity index 100%\n"
      "rename from old_name.txt\n"
      "rename to new_name.txt";
  EXPECT_EQ(split["new_name.txt"], rename);
  EXPECT_EQ(split["old_name.txt"], rename);
  EXPECT_EQ(split["ümlaut.txt"],
            "diff --git a/ümlaut.txt b/ümlaut.txt\n"
            "index 4ae8ef0..967e095 100644\n"
            "--- a/ümlaut.txt\n"
            "+++ b/ümlaut.txt\n"
            "@@ -1 +1 @@\n"
            "-u\n"
            "+u2");
  // The quoted file's lines stay in plain.txt's text.
  EXPECT_EQ(split["plain.txt"],
            "diff --git a/plain.txt b/plain.txt\n"
            "old mode 100644\n"
            "new mode 100755\n"
            "index 83db48f..bae0ae5\n"
            "--- a/plain.txt\n"
            "+++ b/plain.txt\n"
            "@@ -1,3 +1,4 @@\n"
            " line1\n"
            "-line2\n"
            "+line2 changed\n"
            " line3\n"
            "+line4 no newline\n"
            "\\ No newline at end of file\n"
            "diff --git \"a/quote\\\"name.txt\" \"b/quote\\\"name.txt\"\n"
            "index bca70f3..d169a2f 100644\n"
            "--- \"a/quote\\\"name.txt\"\n"
            "+++ \"b/quote\\\"name.txt\"\n"
            "@@ -1 +1 @@\n"
            "-q\n"
            "+q2");

  // Every text in the split joins back into git's output, in order.
  std::string joined;
  for (const char* key :
       {"a", "added.txt", "bin.dat", "my file.md", "new_name.txt", "plain.txt",
        "to_delete.txt", "ümlaut.txt"}) {
    joined += split[key] + "\n";
  }
  EXPECT_EQ(joined, raw);
  EXPECT_EQ(split["a"], split["c.txt b/a b/c.txt"]);
}

TEST(SplitRawDiffByFileTest, RealGitOutputWithQuotedNames) {
  Split split =
      splitRawDiffByFile(ReadTestdata("git_diff_p.default_quotepath.diff"));
  EXPECT_FALSE(split.contains("ümlaut.txt"));
  // The quoted ümlaut header falls into the file before it.
  EXPECT_TRUE(split["to_delete.txt"].ends_with(
      "-x\ndiff --git \"a/\\303\\274mlaut.txt\" \"b/\\303\\274mlaut.txt\"\n"
      "index 4ae8ef0..967e095 100644\n"
      "--- \"a/\\303\\274mlaut.txt\"\n"
      "+++ \"b/\\303\\274mlaut.txt\"\n"
      "@@ -1 +1 @@\n-u\n+u2"));
}

// What the review reads from each split text: the new side's lines as the
// sample script wrote them.
TEST(SplitRawDiffByFileTest, SplitTextsParseToTheFilesContents) {
  Split split =
      splitRawDiffByFile(ReadTestdata("git_diff_p.quotepath_false.diff"));
  struct Case {
    std::string path;
    std::vector<std::string> new_file;
  };
  const std::vector<Case> cases = {
      {"plain.txt", {"line1", "line2 changed", "line3", "line4 no newline"}},
      {"my file.md", {"keep", "added"}},
      {"added.txt", {"new"}},
      {"ümlaut.txt", {"u2"}},
  };
  for (const Case& c : cases) {
    auto lines = diff::ParseUnifiedDiff(c.path, split[c.path]);
    ASSERT_TRUE(lines.has_value()) << lines.error().message();
    int added = 0;
    for (const diff::DiffLine& l : *lines) {
      if (l.Kind != diff::DiffLineKind::kAdded || l.HunkIndex != 0) continue;
      if (c.path == "plain.txt" && *l.NewLine == 5) {
        // The unrecognised quoted file's "+++" header line sits inside
        // plain.txt's hunk and reads as an added line.
        EXPECT_EQ(l.Text, "++ \"b/quote\\\"name.txt\"");
        continue;
      }
      ASSERT_LE(*l.NewLine, static_cast<int64_t>(c.new_file.size())) << c.path;
      EXPECT_EQ(c.new_file[*l.NewLine - 1], l.Text) << c.path;
      ++added;
    }
    EXPECT_GT(added, 0) << c.path;
  }
}

TEST(SplitRawDiffByFileTest, OverlongLineEndsTheSplitSilently) {
  const std::string head =
      "diff --git a/one b/one\n+1\ndiff --git a/two b/two\n+before\n";
  const std::string after = "\n+after\ndiff --git a/three b/three\n+3\n";
  // With its line feed the line fills the reader's largest buffer exactly.
  std::string fits(kMaxDiffLineBytes - 1, 'x');
  fits[0] = '+';
  Split ok = splitRawDiffByFile(head + fits + after);
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok["two"].size(),
            std::string("diff --git a/two b/two\n+before\n").size() +
                fits.size() + std::string("\n+after").size());
  EXPECT_EQ(ok["three"], "diff --git a/three b/three\n+3");

  // One byte more and reading stops before the line: the file in progress
  // keeps what it had, later files are missing.
  std::string too_long = fits + "x";
  Split cut = splitRawDiffByFile(head + too_long + after);
  EXPECT_EQ(cut, (Split{{"one", "diff --git a/one b/one\n+1"},
                        {"two", "diff --git a/two b/two\n+before"}}));

  // The same limit holds for a last line without a line feed.
  EXPECT_EQ(splitRawDiffByFile(head + too_long).size(), 2u);
  EXPECT_EQ(
      splitRawDiffByFile(head + fits)["two"].size(),
      std::string("diff --git a/two b/two\n+before\n").size() + fits.size());
}

}  // namespace
}  // namespace forgejo
