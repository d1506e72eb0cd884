#include "findings/formatting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace findings {
namespace {

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(FormatInlineCommentTest, Layout) {
  Finding f;
  f.Severity = "critical";
  f.Title = "  Token in ```logs``` ";
  f.Description = "```go\nlog.Printf(\"%s\", token)\n```";
  f.Impact = " Secrets leak. ";
  f.SuggestedFix = "~~~Redact it.~~~";
  EXPECT_EQ(FormatInlineComment(f),
            "### Critical: Token in logs\n\n"
            "**Issue:** go\nlog.Printf(\"%s\", token)\n\n"
            "**Why it matters:** Secrets leak.\n\n"
            "**Suggested fix:** Redact it.\n");

  f.Severity = "HIGH";
  f.Description.clear();
  EXPECT_THAT(
      FormatInlineComment(f),
      ::testing::StartsWith("### High: Token in logs\n\n**Issue:** \n"));
}

TEST(FormatInlineCommentTest, LimitsCountCodePoints) {
  const std::string kEllipsis = "\u2026";
  const struct {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {std::string(800, 'x'), 800, std::string(800, 'x')},
      {std::string(801, 'x'), 800, std::string(800, 'x') + kEllipsis},
      {Repeat("\u65e5", 700), 800, Repeat("\u65e5", 700)},  // 2100 bytes
      {Repeat("\u65e5", 401), 400, Repeat("\u65e5", 400) + kEllipsis},
      {"", 0, ""},
      {"ab", 0, kEllipsis},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate(c.in, c.limit), c.want) << c.in.size();
  }

  Finding f;
  f.Severity = "low";
  f.Description = std::string(801, 'd');
  f.Impact = Repeat("\u00e9", 401);
  f.SuggestedFix = std::string(800, 's');
  const std::string body = FormatInlineComment(f);
  EXPECT_NE(body.find(std::string(800, 'd') + kEllipsis + "\n\n"),
            std::string::npos);
  EXPECT_NE(body.find(Repeat("\u00e9", 400) + kEllipsis + "\n\n"),
            std::string::npos);
  EXPECT_NE(body.find(std::string(800, 's') + "\n"), std::string::npos);
  EXPECT_EQ(body.find(std::string(800, 's') + kEllipsis), std::string::npos);
}

TEST(FormatInlineCommentTest, TextHelpers) {
  EXPECT_EQ(stripCodeFences("````"), "`");
  EXPECT_EQ(stripCodeFences("``````~~~~"), "~");
  EXPECT_EQ(sanitizeForMarkdown("\u00a0```\ncode\n```\n"), "code");
  EXPECT_EQ(titleCase(""), "");
  EXPECT_EQ(titleCase("mEDIUM"), "Medium");
  // The whole first character is cased, never a lone byte of it.
  EXPECT_EQ(titleCase("\u00e9lev\u00c9"), "\u00c9lev\u00e9");
  EXPECT_EQ(titleCase("\xff"
                      "A"),
            "\ufffd"
            "a");
}

TEST(FormatSummaryTest, NoFindings) {
  EXPECT_EQ(FormatSummary({}),
            "## Code Review Summary\n\n"
            "Reviewed this merge request and posted detailed findings as "
            "inline discussions.\n\n"
            "### Recommendation\n\n"
            "Address comments before merge.\n\n"
            "### Severity Counts\n\n"
            "| Severity | Count |\n"
            "|---|---:|\n"
            "| Critical | 0 |\n"
            "| High | 0 |\n"
            "| Medium | 0 |\n"
            "| Low | 0 |\n"
            "| Nit | 0 |\n");
}

TEST(FormatSummaryTest, CountsAndThemes) {
  auto make = [](std::string severity, std::string category,
                 std::string status = kStatusValidated) {
    Finding f;
    f.Severity = std::move(severity);
    f.Category = std::move(category);
    f.Status = std::move(status);
    return f;
  };
  std::vector<Finding> list = {
      make("high", "security"),
      make("high", "security", kStatusInvalid),
      make("nit", "testing"),
      make("HIGH", "style"),  // counted under its own text, never shown
      make("low", ""),
      make("critical", "build"),
  };
  const std::string summary = FormatSummary(list);
  EXPECT_THAT(summary, ::testing::HasSubstr("| Critical | 1 |\n"
                                            "| High | 2 |\n"
                                            "| Medium | 0 |\n"
                                            "| Low | 1 |\n"
                                            "| Nit | 1 |\n"
                                            "\n### Main Themes\n\n"
                                            "- Security\n"
                                            "- Testing\n"
                                            "- Style\n"
                                            "- \n"
                                            "- Build\n"));
  EXPECT_TRUE(summary.ends_with("- Build\n"));

  // Files that could not be analysed follow, one item each.
  EXPECT_TRUE(
      FormatSummary(list, {"a.go: wait for result: agent ended",
                           "```evil\nb.go```: send prompt: broken pipe"})
          .ends_with("- Build\n\n### Files Not Analyzed\n\n"
                     "- a.go: wait for result: agent ended\n"
                     "- evil b.go: send prompt: broken pipe\n"));
  EXPECT_EQ(countSeverities(list).at("HIGH"), 1);
  EXPECT_EQ(readableCategory("maintainability"), "Maintainability");
  EXPECT_EQ(readableCategory("Security"), "Security");
  EXPECT_EQ(readableCategory("PERF"), "Perf");
}

}  // namespace
}  // namespace findings
