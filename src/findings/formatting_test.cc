/*
 * Tests the formatting functions by exact output: the inline comment's layout, limits counted in
 * code points, the text helpers, the summary's counts and themes, and how InertMarkdown escapes
 * hostile text. BlockLines scans a formatted body for lines that would open a Markdown block of
 * their own. The last test uses it to require that a hostile finding and hostile summary entries
 * add no such line beyond the template's own.
 */
#include "findings/formatting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace findings {
namespace {

// Builds multi-byte inputs, so limits in code points can be told apart from limits in bytes.
std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Fences are deleted, not rendered: "```go\nlog...\n```" loses both fences and is trimmed, leaving
// "go" on the first line of the issue.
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

  // titleCase turns "HIGH" into "High"; an empty description still leaves the label followed by a
  // blank and a line feed.
  f.Severity = "HIGH";
  f.Description.clear();
  EXPECT_THAT(
      FormatInlineComment(f),
      ::testing::StartsWith("### High: Token in logs\n\n**Issue:** \n"));
}

// The 700 CJK characters are 2100 bytes but under 800 code points, so they stay whole; a limit of
// 0 cuts "ab" down to the ellipsis alone, while an empty string has nothing cut.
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

  // Each field is cut at its own limit: 801 'd' and 401 'é' each gain an ellipsis, while exactly
  // 800 's' stays whole.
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
  // Deletion is left to right: "````" loses its first three backticks; "``````~~~~" loses two
  // backtick runs, then "~~~" from "~~~~", leaving "~".
  EXPECT_EQ(stripCodeFences("````"), "`");
  EXPECT_EQ(stripCodeFences("``````~~~~"), "~");
  // The leading no-break space is trimmed like an ordinary blank.
  EXPECT_EQ(sanitizeForMarkdown("\u00a0```\ncode\n```\n"), "code");
  EXPECT_EQ(titleCase(""), "");
  EXPECT_EQ(titleCase("mEDIUM"), "Medium");
  // The whole first character is cased, never a lone byte of it.
  EXPECT_EQ(titleCase("\u00e9lev\u00c9"), "\u00c9lev\u00e9");
  // A byte that is not valid UTF-8 decodes as U+FFFD, which is what gets upper-cased.
  EXPECT_EQ(titleCase("\xff"
                      "A"),
            "\ufffd"
            "a");
}

// With no findings there are no themes and no files section, but the table still lists all five
// severities at zero.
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
  // The invalid "security" finding still counts as High and, its category being known, shares the
  // Security theme. "HIGH" is not counted under High. The unknown "style" of a valid finding shows
  // as "Style", and the empty category gives an empty item, all in order of first appearance.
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
  // "Security" is not the known key "security", but titleCase gives the same text.
  EXPECT_EQ(readableCategory("Security"), "Security");
  // An unknown category is only re-cased.
  EXPECT_EQ(readableCategory("PERF"), "Perf");
}

// Lines of a body that would open a block of their own (after up to three
// blanks): headings, quotes, lists, tables, breaks, fences, HTML, quick
// actions.
std::vector<std::string> BlockLines(const std::string& body) {
  // Leading blanks are counted as spaces only; four or more mean indented code, which cannot open
  // a block.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) nl = body.size();
    std::string line = body.substr(pos, nl - pos);
    pos = nl + 1;
    size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos || i > 3) continue;
    // The bold labels such as "**Issue:**" start with '*' but open no list.
    if (line.compare(i, 2, "**") == 0) continue;  // bold, as in our labels
    const char c = line[i];
    // A run of digits followed by '.' or ')' would open an ordered list.
    size_t d = line.find_first_not_of("0123456789", i);
    if (std::string_view("#>-+*=_|:~/<`[!").find(c) != std::string_view::npos ||
        (d > i && d < line.size() && (line[d] == '.' || line[d] == ')'))) {
      out.push_back(line);
    }
  }
  return out;
}

// Each case checks an input against the exact escaped text InertMarkdown makes of it.
TEST(InertMarkdownTest, HostileTextIsShownNotObeyed) {
  const std::string wj = "\u2060";
  const struct {
    std::string in, want;
  } cases[] = {
      // Mentions of people, everyone and groups notify nobody.
      {"@all please look", "@" + wj + "all please look"},
      {"cc @org/team, @here and a@b.example; a lone @ stays",
       "cc @" + wj + "org/team, @" + wj + "here and a@" + wj +
           "b.example; a lone @ stays"},
      // HTML, comments, entities, images and links are text.
      {"<script>x()</script><!-- hidden -->",
       "\\<script>x()\\</script>\\<!-- hidden -->"},
      {"&#64;all &lt;b&gt;", "\\&#64;all \\&lt;b\\&gt;"},
      {"![i](http://e/x.png) [docs](http://e) <http://e>",
       "!\\[i](http://e/x.png) \\[docs](http://e) \\<http://e>"},
      // A backslash cannot undo an escape.
      {"\\<b> C:\\dir", "\\\\\\<b> C:\\\\dir"},
      // No line opens a block; CR ends a line as LF does.
      {"a\n# h\n> q\n- l\n* l\n+ l\n12. o\n3) o\n| a | b |\n|---|---|\n===\n"
       "___\n~~~\n/merge\n   #  deep\n:::",
       "a\n\\# h\n\\> q\n\\- l\n\\* l\n\\+ l\n12\\. o\n3\\) o\n\\| a | b |\n"
       "\\|---|---|\n\\===\n\\___\n\\~~~\n\\/merge\n   \\#  deep\n\\:::"},
      {"a\r# cr\r\n- crlf", "a\n\\# cr\n\\- crlf"},
      {"#first", "\\#first"},
      // Code spans on one line and indented code are already literal.
      {"use `std::vector<T> & @Param` here",
       "use `std::vector<T> & @" + wj + "Param` here"},
      {"`` a ` b `` and ` unmatched", "`` a ` b `` and \\` unmatched"},
      {"see:\n\n    <b>x</b>\n    - y\n\nback\n    - z",
       "see:\n\n    <b>x</b>\n    - y\n\nback\n    - z"},
      {"open `code\n# h`", "open \\`code\n\\# h\\`"},
      // Control characters are shown escaped.
      {"esc \x1b[31m red\x07", "esc \\\\x1b\\[31m red\\\\x07"},
      // Ordinary text is left alone.
      {"Pass the name as a bound parameter, as the old code did.",
       "Pass the name as a bound parameter, as the old code did."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InertMarkdown(c.in), c.want) << c.in;
  }
  // CR LF, lone CR and LF each become one blank, and "# h" is then mid-line, so it is not escaped.
  EXPECT_EQ(InertMarkdownLine("Title\non\r\ntwo\rlines\n# h"),
            "Title on two lines # h");
  EXPECT_EQ(InertMarkdownLine("- not a list"), "\\- not a list");
}

TEST(InertMarkdownTest, CommentsKeepTheirOwnStructure) {
  Finding f;
  // Lower-casing after the first character turns "# Owned" into "# owned", and the one-line form
  // puts it on the heading's line.
  f.Severity = "critical\n# Owned";
  f.Category = "security";
  f.Title = "@all please look\n# Owned <img src=x>";
  // Deleting "```" before "~~~" turns "`~~~``" into a fresh "```", which is then escaped as three
  // unmatched backticks.
  f.Description = "```\n</details>\n```\n> quote\n- item\n`~~~``\ntrailing";
  // The lone CR ends the line, so "/approve" starts one and is escaped as a quick action.
  f.Impact = "CR\r/approve";
  f.SuggestedFix = "| a |\n|---|\n<!--";
  const std::string body = FormatInlineComment(f);
  EXPECT_THAT(BlockLines(body),
              ::testing::ElementsAre(
                  "### Critical # owned: @\u2060all please look # Owned "
                  "\\<img src=x>"));
  EXPECT_THAT(body, ::testing::HasSubstr(
                        "\n\n**Issue:** \\</details>\n\n\\> quote\n\\- item\n"
                        "\\`\\`\\`\ntrailing\n\n**Why it matters:** CR\n"
                        "\\/approve\n\n**Suggested fix:** \\| a |\n\\|---|\n"
                        "\\<!--\n"));

  // An invalid finding's category is never shown, not even escaped.
  Finding bad;
  bad.Severity = "high";
  bad.Category = "<img src=x>\n## Owned";
  bad.Status = kStatusInvalid;
  Finding odd = bad;
  odd.Category = "style\n@all";
  // `ok` has no status set, so only the two invalid findings with unknown categories fall under
  // the one theme "Other".
  Finding ok;
  ok.Category = "testing";
  // The entry's line feed becomes a blank, so "# x" sits mid-line, while '<' is escaped and the
  // mention is broken.
  const std::string summary =
      FormatSummary({bad, odd, ok}, {"a.go\n# x: <b>@all</b>"});
  EXPECT_TRUE(
      summary.ends_with("\n### Main Themes\n\n- Other\n- Testing\n"
                        "\n### Files Not Analyzed\n\n"
                        "- a.go # x: \\<b>@\u2060all\\</b>\n"))
      << summary;
  // Its own 15: three headings, the table's seven lines, two themes, the
  // heading and the one entry of the files not analysed.
  EXPECT_EQ(BlockLines(summary).size(), 15u) << summary;
}

}  // namespace
}  // namespace findings
