/*
 * Tests the dry-run output end to end. They check the exact text report, the exact JSON layout
 * with its null-versus-empty distinctions and escaped characters, and the key order when a plan is
 * given. They also cover how the JSON file is written: replacing an old file, the mode under
 * umask, a failed create, and a write cut short. Capture, from the shared test utilities, collects
 * what is written to a FILE*, and TempDir gives each test its own directory that is removed
 * afterwards.
 */
#include "cmd/output.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cmd/test_util.h"
#include "findings/dedupe.h"

namespace cmd {
namespace {

// The title holds <, > and & so that one result shows them unchanged in the text report and
// escaped in the JSON. The result has no findings and no file errors.
review::ReviewResult MakeResult() {
  review::ReviewResult r;
  r.Review = std::make_shared<scm::Review>(scm::Review{
      "Fix <parser> & co", "opened", "alice", "feature", "main", "abc123"});
  return r;
}

// Only severity, title and path vary. Status is validated, category correctness and confidence
// high, and every other field keeps its default, which the JSON shows as empty strings, false or
// null.
findings::Finding MakeFinding(std::string severity, std::string title,
                              std::string path) {
  findings::Finding f;
  f.Severity = std::move(severity);
  f.Category = "correctness";
  f.Title = std::move(title);
  f.FilePath = std::move(path);
  f.Confidence = "high";
  f.Status = findings::kStatusValidated;
  return f;
}

// Reads in binary mode, so the comparison sees the exact bytes written, including the final
// newline.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// mkdtemp replaces the XXXXXX with a unique suffix and creates the directory. The destructor
// removes the directory with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "orvik-output-XXXXXX")
            .string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Path(".") names the directory itself, which the short-write test lists to count what is left
  // in it.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(TextReportTest, NoFindingsIsFourLines) {
  Capture out;
  ASSERT_TRUE(outputDryRun(MakeResult(), "", out.file()));
  EXPECT_EQ(out.Text(),
            "=== Review: Fix <parser> & co ===\n"
            "Source: feature \u2192 main\n"
            "\n"
            "No findings.\n");
}

// The four findings cover each way a line is built. The first has NewLine 42, so it shows
// "line=42". The second has no line, so it shows no line part. The third has no path and takes
// c/d.rs from its anchor. The last has neither a path nor an anchor and ends in ", )". Status is
// not checked by the text report, so the invalid finding is listed too.
TEST(TextReportTest, FindingsLinesAndFileErrors) {
  review::ReviewResult r = MakeResult();
  findings::Finding placed =
      MakeFinding("high", "Null <deref> & crash", "a.go");
  // Braces follow the struct's field order: FilePath, OldPath, NewPath, OldLine, NewLine, Reason,
  // Score.
  placed.Resolved = findings::ResolvedAnchor{
      "a.go", "a.go", "a.go", std::nullopt, 42, "matched", 100};
  findings::Finding unplaced = MakeFinding("nit", "Naming", "b.py");
  unplaced.Resolved = findings::ResolvedAnchor{
      "b.py", "", "", std::nullopt, std::nullopt, "no anchor match found", 0};
  // Path from the anchor when the finding has none; an unexpected severity
  // of an invalid finding is shown as given, upper-cased.
  findings::Finding pathless = MakeFinding("bogus", "Odd", "");
  pathless.Status = findings::kStatusInvalid;
  pathless.Resolved = findings::ResolvedAnchor{
      "c/d.rs", "", "c/d.rs", std::nullopt, 7, "x", 50};
  findings::Finding bare = MakeFinding("medium", "No anchor", "");
  r.Findings = {placed, unplaced, pathless, bare};
  r.FileErrors = std::vector<std::string>{"x.go: timeout", "cross-file: boom"};

  Capture out;
  ASSERT_TRUE(outputDryRun(r, "", out.file()));
  EXPECT_EQ(out.Text(),
            "=== Review: Fix <parser> & co ===\n"
            "Source: feature \u2192 main\n"
            "\n"
            "Findings (4):\n"
            "  [HIGH] Null <deref> & crash (confidence=high, line=42, a.go)\n"
            "  [NIT] Naming (confidence=high, b.py)\n"
            "  [BOGUS] Odd (confidence=high, line=7, c/d.rs)\n"
            "  [MEDIUM] No anchor (confidence=high, )\n"
            "\n"
            "File errors (2):\n"
            "  x.go: timeout\n"
            "  cross-file: boom\n");
}

TEST(JSONReportTest, LayoutNullsAndEscaping) {
  review::ReviewResult r = MakeResult();
  findings::Finding f = MakeFinding("high", "a < b && c > d", "x.go");
  f.Description = "line\u2028sep";
  f.Anchor = {"Parse", "if x <", "", true};
  f.Evidence.VerifiedFiles = std::vector<std::string>{"x.go"};
  f.Evidence.Notes = std::vector<std::string>{};
  f.Resolved = findings::ResolvedAnchor{
      "x.go", "x.go", "x.go", std::nullopt, 3, "near_text", 90};
  findings::Finding invalid = MakeFinding("low", "t", "y.go");
  invalid.Status = findings::kStatusInvalid;
  invalid.InvalidReason = "file not in change";
  r.Findings = {f, invalid};

  TempDir dir;
  const std::string path = dir.Path("out.json");
  Capture out;
  ASSERT_TRUE(outputDryRun(r, path, out.file()));
  // Writing to a file prints nothing on the stream.
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(ReadAll(path), R"({
  "Review": {
    "title": "Fix \u003cparser\u003e \u0026 co",
    "state": "opened",
    "author": "alice",
    "source_branch": "feature",
    "target_branch": "main",
    "head_sha": "abc123"
  },
  "Findings": [
    {
      "ID": "",
      "Severity": "high",
      "Category": "correctness",
      "FilePath": "x.go",
      "Title": "a \u003c b \u0026\u0026 c \u003e d",
      "Description": "line\u2028sep",
      "Impact": "",
      "SuggestedFix": "",
      "Anchor": {
        "Symbol": "Parse",
        "NearText": "if x \u003c",
        "FallbackNearText": "",
        "PreferChangedLine": true
      },
      "Confidence": "high",
      "Evidence": {
        "VerifiedFiles": [
          "x.go"
        ],
        "GitnexusQueries": null,
        "Notes": []
      },
      "Status": "validated",
      "InvalidReason": "",
      "Resolved": {
        "FilePath": "x.go",
        "OldPath": "x.go",
        "NewPath": "x.go",
        "OldLine": null,
        "NewLine": 3,
        "Reason": "near_text",
        "Score": 90
      }
    },
    {
      "ID": "",
      "Severity": "low",
      "Category": "correctness",
      "FilePath": "y.go",
      "Title": "t",
      "Description": "",
      "Impact": "",
      "SuggestedFix": "",
      "Anchor": {
        "Symbol": "",
        "NearText": "",
        "FallbackNearText": "",
        "PreferChangedLine": false
      },
      "Confidence": "high",
      "Evidence": {
        "VerifiedFiles": null,
        "GitnexusQueries": null,
        "Notes": null
      },
      "Status": "invalid",
      "InvalidReason": "file not in change",
      "Resolved": null
    }
  ],
  "FileErrors": null
}
)");
}

// An empty findings list still appears as [], a recorded FileErrors list as an array, and the
// document ends with a newline after the closing brace.
TEST(JSONReportTest, EmptyFindingsAndRecordedFileErrors) {
  review::ReviewResult r = MakeResult();
  r.FileErrors = std::vector<std::string>{"a: b"};
  TempDir dir;
  const std::string path = dir.Path("out.json");
  ASSERT_TRUE(outputDryRun(r, path));
  const std::string doc = ReadAll(path);
  EXPECT_NE(
      doc.find(
          "\"Findings\": [],\n  \"FileErrors\": [\n    \"a: b\"\n  ]\n}\n"),
      std::string::npos)
      << doc;
}

// An incremental dry run's plan comes after everything a plain dry run
// writes, which stays as it was.
TEST(JSONReportTest, ThePlanComesLast) {
  // plan.New points into r.Findings, so r.Findings must not be reassigned or grown after the next
  // line.
  review::ReviewResult r = MakeResult();
  r.Findings = {MakeFinding("low", "fresh", "a.py")};
  LivingPlan plan;
  plan.New = {&r.Findings[0]};
  // Brace order is fingerprint, path, severity, title, while the JSON writes severity before path.
  // StillOpen stays empty and shows as [].
  plan.Fixed = {{"f1", "b.py", "high", "gone"}};
  const nlohmann::ordered_json plain = ResultJSON(r);
  const nlohmann::ordered_json with = ResultJSON(r, &plan);
  std::vector<std::string> keys;
  for (const auto& [key, value] : with.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Review", "Findings", "FileErrors",
                                            "SinceLastReview"}));
  nlohmann::ordered_json rest = with;
  rest.erase("SinceLastReview");
  EXPECT_EQ(rest, plain);
  EXPECT_EQ(with["SinceLastReview"].dump(),
            R"({"New":[{"Fingerprint":")" +
                findings::Fingerprint(r.Findings[0]) +
                R"(","Severity":"low","Path":"a.py","Title":"fresh"}],)"
                R"("StillOpen":[],"Fixed":[{"Fingerprint":"f1","Severity":)"
                R"("high","Path":"b.py","Title":"gone"}]})");
}

// The old file of 10000 '#' characters is longer than the new document. Finding no '#' left proves
// the file was replaced rather than overwritten in place over a longer tail.
TEST(JSONReportTest, ReplacesExistingFileWithUmaskedMode) {
  TempDir dir;
  const std::string path = dir.Path("out.json");
  {
    std::ofstream f(path);
    f << std::string(10000, '#');
  }
  ASSERT_TRUE(outputDryRun(MakeResult(), path));
  const std::string doc = ReadAll(path);
  EXPECT_EQ(doc.find('#'), std::string::npos);
  EXPECT_EQ(doc.front(), '{');
  EXPECT_EQ(doc.back(), '\n');

  const std::string fresh = dir.Path("fresh.json");
  // A umask of 027 turns mode 0666 into 0640. It is restored before any assertion, so a failure
  // cannot leave it set for later tests.
  mode_t old = umask(027);
  base::Status st = outputDryRun(MakeResult(), fresh);
  umask(old);
  ASSERT_TRUE(st);
  struct stat sb;
  ASSERT_EQ(stat(fresh.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

// The parent directory does not exist, so creating the temporary file fails. The error is
// returned, and nothing is printed on the stream.
TEST(JSONReportTest, CreateFailureWritesNothing) {
  TempDir dir;
  const std::string path = dir.Path("missing/out.json");
  Capture out;
  base::Status st = outputDryRun(MakeResult(), path, out.file());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write output file: create " + path +
                                      ": no such file or directory");
  EXPECT_EQ(out.Text(), "");
}

// A write cut short (a full disk; here the file size limit) leaves the
// previous report whole and no temporary file behind.
TEST(JSONReportTest, AShortWriteKeepsThePreviousFile) {
  TempDir dir;
  const std::string path = dir.Path("out.json");
  const std::string previous = "{\"previous\": true}\n";
  {
    std::ofstream f(path);
    f << previous;
  }
  review::ReviewResult r = MakeResult();
  // 100 errors of 100 characters make a document of over 10000 bytes, well past the 4096-byte
  // limit set below.
  r.FileErrors = std::vector<std::string>(100, std::string(100, 'x'));

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  // With SIGXFSZ ignored, a write past the file size limit fails with "file too large" instead of
  // ending the process. The limit and the handler are restored before any assertion.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Status st = outputDryRun(r, path);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "write output file: write " + path + ": file too large");
  EXPECT_EQ(ReadAll(path), previous);
  // Exactly one entry, out.json, remains, so no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path(".")),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace cmd
