/*
 * Tests the prompt builders, the stored template files and the template engine beneath them. Most
 * checks split the rendered message with Lines and compare it line by line, so any change to a
 * template's wording or blank lines must be mirrored here. Reviews come from MakeReview with fixed
 * branch names, and the last test renders from several threads at once.
 */
#include "pi/prompt_templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "pi/prompt_render.h"

namespace pi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  // getline yields no element for the text after a final newline, so one is added: "a\n" gives
  // {"a", ""}.
  if (!text.empty() && text.back() == '\n') out.emplace_back();
  return out;
}

scm::Review MakeReview(std::string title) {
  scm::Review r;
  r.Title = std::move(title);
  r.SourceBranch = "feature/x";
  r.TargetBranch = "main";
  return r;
}

TEST(PromptTemplatesTest, StoredTemplatesKeepTheirExactBytes) {
  std::map<std::string, size_t> sizes;
  for (const EmbeddedFile& f : promptTemplateFS())
    sizes[std::string(f.path)] = f.data.size();
  // Byte lengths of the stored files; any edit to a template changes them and must be copied here.
  EXPECT_EQ(sizes, (std::map<std::string, size_t>{
                       {"templates/cross_file.tmpl", 12},
                       {"templates/file_analysis.tmpl", 232},
                       {"templates/overview.tmpl", 296}}));
  EXPECT_FALSE(loadPromptTemplates().err.has_value());
}

TEST(PromptTemplatesTest, OverviewLines) {
  // The title holds template braces, a format specifier and outer spaces, showing that data is
  // inserted verbatim and never reinterpreted.
  scm::Review review = MakeReview("  Fix {{.Title}} %d  ");
  auto msg = BuildMROverviewPromptSCM(&review, 42, 0);
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(msg->Type, "prompt");
  // The builders never set ID, so EncodePromptMessage would leave out the id key.
  EXPECT_TRUE(msg->ID.empty());
  EXPECT_THAT(
      Lines(msg->Message),
      ElementsAre("You are reviewing pull/merge request #42 (MR !42).", "",
                  "Title:   Fix {{.Title}} %d  ",
                  "Description: Fix {{.Title}} %d", "Source branch: feature/x",
                  "Target branch: main", "Existing comments: 0", "",
                  "You must report findings only through "
                  "pr_report_phase_result."));
}

TEST(PromptTemplatesTest, DescriptionIsCutAfter200Bytes) {
  std::string exact(200, 'a');
  // The leading space and newline are trimmed before counting, so the 200 bytes pass unchanged.
  EXPECT_EQ(describeReview(MakeReview(" " + exact + "\n")), exact);
  EXPECT_EQ(describeReview(MakeReview(exact + "b")), exact + "...");
  // Bytes, not characters: a two-byte letter straddling the cut is split.
  std::string wide = std::string(199, 'a') + "\xc3\xa9";
  EXPECT_EQ(describeReview(MakeReview(wide)),
            std::string(199, 'a') + "\xc3...");
}

TEST(PromptTemplatesTest, FileAnalysisLines) {
  // The spaces around "T" survive into the "Title:  T " header line, since the file prompt uses
  // the raw title.
  scm::Review review = MakeReview(" T ");
  auto msg = BuildFileAnalysisPromptSCM(&review, 7, "src/a.go",
                                        "@@ -1 +1 @@\n-a\n+b\n", "package a",
                                        {"first", "second"});
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_THAT(Lines(msg->Message),
              ElementsAre("Analyze this changed file.", "", "File: src/a.go",
                          "", "Diff:", "Reviewing pull/merge request #7.",
                          "Title:  T ", "Source branch: feature/x",
                          "Target branch: main", "", "@@ -1 +1 @@", "-a", "+b",
                          "", "", "Full file content at MR head:", "package a",
                          "", "Checklist:", "- first", "- second", "",
                          "Return structured findings through "
                          "pr_report_phase_result."));
}

TEST(PromptTemplatesTest, FileAnalysisWithEmptyChecklist) {
  scm::Review review = MakeReview("T");
  // Empty diff, content and checklist still render; ranging over an empty list prints nothing, so
  // a blank line follows the heading directly.
  auto msg = BuildFileAnalysisPromptSCM(&review, 1, "a", "", "", {});
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE(msg->Message.ends_with(
      "\n\nChecklist:\n\nReturn structured findings through "
      "pr_report_phase_result."))
      << msg->Message;
}

// A null review fails before any template is touched.
TEST(PromptTemplatesTest, AbsentReview) {
  auto overview = BuildMROverviewPromptSCM(nullptr, 1, 1);
  ASSERT_FALSE(overview.has_value());
  EXPECT_EQ(overview.error().message(), "review is required");
  auto file = BuildFileAnalysisPromptSCM(nullptr, 1, "a", "", "", {});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "review is required");
}

TEST(PromptTemplatesTest, CrossFile) {
  EXPECT_EQ(BuildCrossFileAnalysisPrompt("").Message,
            "Perform cross-file impact analysis and return findings through "
            "pr_report_phase_result.");
  // The trimmed result shows the template path was taken, since the fallback returns the message
  // untrimmed; the braces are data, not syntax.
  PromptMessage msg = BuildCrossFileAnalysisPrompt("  look {{end}} \n");
  EXPECT_EQ(msg.Type, "prompt");
  EXPECT_EQ(msg.Message, "look {{end}}");
}

TEST(PromptTemplatesTest, RenderFailures) {
  auto missing = renderPromptTemplate("nope.tmpl", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(),
              HasSubstr("render nope.tmpl prompt: "));
  // A missing key is an execution error rather than empty text.
  auto no_field = renderPromptTemplate("cross_file.tmpl", {});
  ASSERT_FALSE(no_field.has_value());
  EXPECT_THAT(no_field.error().message(),
              HasSubstr("render cross_file.tmpl prompt: "));
}

TEST(PromptTemplatesTest, TemplateEngine) {
  TemplateSet set("t");
  // The trim markers strip whitespace on the side they face: "x {{- .A" joins x to 5, and "-}}"
  // after range removes the newline and space before each item.
  ASSERT_TRUE(set.Add("a", "x {{- .A }} y\n{{range .L -}}\n [{{.}}]{{end}}"));
  auto out = set.Execute(
      "a", {{"A", int64_t{5}}, {"L", std::vector<std::string>{"p", "q"}}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "x5 y\n[p][q]");
  // A list in a plain field prints as "[a b]", and an empty range prints nothing after the
  // newline.
  auto list = set.Execute("a", {{"A", std::vector<std::string>{"a", "b"}},
                                {"L", std::vector<std::string>{}}});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, "x[a b] y\n");
  // Ranging over a string fails at execution time.
  EXPECT_FALSE(set.Execute("a", {{"A", "s"}, {"L", "not a list"}}).has_value());
  // Each is rejected by Add: an unclosed action, a range without end, a stray end, an if block,
  // and a field path with an empty segment.
  for (const char* bad :
       {"{{.A", "{{range .L}}", "{{end}}", "{{if .A}}{{end}}", "{{.A..B}}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(set.Add("b", bad).has_value());
  }
}

// Four threads may reach the shared set's first use together; each must get its own message back.
TEST(PromptTemplatesTest, ConcurrentRendering) {
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (BuildCrossFileAnalysisPrompt("m").Message == "m") ++ok;
    });
  // Clearing the vector joins every jthread, so all increments are done before the count is read.
  threads.clear();
  EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace pi
