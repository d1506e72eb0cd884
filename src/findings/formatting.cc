#include "findings/formatting.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/quote.h"
#include "base/text.h"

namespace findings {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9>
    kReadableCategories = {{
        {kCategorySecurity, "Security"},
        {kCategoryCorrectness, "Correctness"},
        {kCategoryPerformance, "Performance"},
        {kCategoryReliability, "Reliability"},
        {kCategoryMaintainability, "Maintainability"},
        {kCategoryTesting, "Testing"},
        {kCategoryDocumentation, "Documentation"},
        {kCategoryConfiguration, "Configuration"},
        {kCategoryBuild, "Build"},
    }};

std::string RemoveAll(std::string_view s, std::string_view needle) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    pos = hit + needle.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Put after every "@" that starts a name. GitLab and Forgejo both take a
// mention to be "@" followed directly by a name character, so an invisible
// U+2060 WORD JOINER in between notifies nobody (groups and @all included)
// while the text reads exactly as written. A code span would change its look
// and need care with backticks inside; an entity such as &#64; turns back
// into "@" before either server looks for mentions in the rendered text.
constexpr std::string_view kMentionBreak = "\u2060";

// First on a line these open a block of their own (heading, quote, list,
// table or setext underline, thematic break, tilde fence) or, on GitLab, a
// quick action such as /merge. A leading backtick is handled with code spans.
constexpr std::string_view kBlockStarters = "#>-+*=_|:~/";

bool IsLineSpace(char c) { return c == ' ' || c == '\t'; }

size_t BacktickRun(std::string_view s, size_t at) {
  size_t end = at;
  while (end < s.size() && s[end] == '`') ++end;
  return end - at;
}

// Start of the next run of exactly `n` backticks at or after `from`.
size_t FindClosingRun(std::string_view s, size_t from, size_t n) {
  while (from < s.size()) {
    size_t at = s.find('`', from);
    if (at == std::string_view::npos) return at;
    size_t len = BacktickRun(s, at);
    if (len == n) return at;
    from = at + len;
  }
  return std::string_view::npos;
}

// Code is shown literally by both servers, so it is copied as it is; only
// mentions are broken, in case a server looks inside code after all.
void AppendCode(std::string& out, std::string_view code) {
  for (size_t i = 0; i < code.size(); ++i) {
    out += code[i];
    if (code[i] == '@' && i + 1 < code.size() && !IsLineSpace(code[i + 1])) {
      out += kMentionBreak;
    }
  }
}

// Inline text: code spans on this line stay as they are; elsewhere a
// backslash is escaped (so it cannot undo the escapes that follow), "<" (HTML
// tags, comments, autolinks), "&" (entities such as &#64;), "[" (links,
// images, footnotes, reference definitions) and unmatched backticks. Bare
// URLs stay live: the link shows its own target, unlike [text](target).
void AppendInline(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '`') {
      const size_t n = BacktickRun(text, i);
      const size_t close = FindClosingRun(text, i + n, n);
      if (close != std::string_view::npos) {
        AppendCode(out, text.substr(i, close + n - i));
        i = close + n;
      } else {
        for (size_t k = 0; k < n; ++k) out += "\\`";
        i += n;
      }
      continue;
    }
    switch (c) {
      case '\\':
      case '<':
      case '&':
      case '[':
        out += '\\';
        out += c;
        break;
      case '@':
        out += c;
        if (i + 1 < text.size() && !IsLineSpace(text[i + 1])) {
          out += kMentionBreak;
        }
        break;
      default:
        out += c;
    }
    ++i;
  }
}

// One line of a field. Indented code (four columns after a blank line, and
// the lines that continue it) is literal already and stays as it is; any
// other line has the character that would open a block escaped.
void AppendLine(std::string& out, std::string_view line, bool& prev_blank,
                bool& in_code) {
  size_t i = 0;
  int column = 0;
  while (i < line.size() && IsLineSpace(line[i])) {
    column = line[i] == '\t' ? (column / 4 + 1) * 4 : column + 1;
    ++i;
  }
  const bool blank = i == line.size();
  if (!blank && column >= 4 && (prev_blank || in_code)) {
    in_code = true;
    prev_blank = false;
    AppendCode(out, line);
    return;
  }
  if (!blank) in_code = false;
  prev_blank = blank;
  out.append(line.substr(0, i));
  std::string_view rest = line.substr(i);
  if (column < 4 && !rest.empty()) {
    size_t digits = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' &&
           rest[digits] <= '9') {
      ++digits;
    }
    if (digits > 0 && digits < 10 && digits < rest.size() &&
        (rest[digits] == '.' || rest[digits] == ')')) {
      // "1." or "1)" would open an ordered list.
      out.append(rest.substr(0, digits));
      out += '\\';
      out += rest[digits];
      rest.remove_prefix(digits + 1);
    } else if (kBlockStarters.find(rest[0]) != std::string_view::npos) {
      out += '\\';
      out += rest[0];
      rest.remove_prefix(1);
    }
  }
  AppendInline(out, rest);
}

std::string Inert(std::string_view s, bool one_line) {
  // A lone CR ends a line in Markdown too.
  std::string text;
  text.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      text += one_line ? ' ' : '\n';
    } else if (s[i] == '\n' && one_line) {
      text += ' ';
    } else {
      text += s[i];
    }
  }
  text = base::TerminalSafe(text);

  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // The first line continues the template's own line (a label, a heading or
  // a list item), so it never opens indented code.
  bool prev_blank = false;
  bool in_code = false;
  std::string_view rest = text;
  while (true) {
    const size_t nl = rest.find('\n');
    AppendLine(out, rest.substr(0, nl), prev_blank, in_code);
    if (nl == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(nl + 1);
  }
  return out;
}

constexpr char kOtherTheme[] = "Other";

}  // namespace

std::string InertMarkdown(std::string_view s) { return Inert(s, false); }

std::string InertMarkdownLine(std::string_view s) { return Inert(s, true); }

std::string FormatTitle(std::string_view title) {
  return InertMarkdownLine(sanitizeForMarkdown(title));
}

std::string stripCodeFences(std::string_view s) {
  return RemoveAll(RemoveAll(s, "```"), "~~~");
}

std::string sanitizeForMarkdown(std::string_view s) {
  return std::string(base::TrimSpace(stripCodeFences(s)));
}

std::string truncate(std::string_view s, size_t maxLen) {
  size_t offset = 0;
  size_t count = 0;
  while (offset < s.size() && count < maxLen) {
    offset += base::DecodeRune(s.substr(offset)).width;
    ++count;
  }
  if (offset >= s.size()) return std::string(s);
  std::string out(s.substr(0, offset));
  out += "\u2026";
  return out;
}

// The first code point, not the first byte, is upper-cased, so a non-ASCII
// initial letter is cased instead of being split into broken bytes.
std::string titleCase(std::string_view s) {
  if (s.empty()) return {};
  base::DecodedRune first = base::DecodeRune(s);
  std::string out;
  out.reserve(s.size());
  base::AppendRune(out, base::ToUpperRune(first.rune));
  out += base::ToLower(s.substr(first.width));
  return out;
}

std::string readableCategory(std::string_view c) {
  for (const auto& [category, name] : kReadableCategories) {
    if (category == c) return std::string(name);
  }
  return titleCase(c);
}

std::vector<std::string> extractThemes(const std::vector<Finding>& findings) {
  std::vector<std::string> themes;
  std::set<std::string_view> seen;
  bool other_seen = false;
  for (const Finding& f : findings) {
    const bool known = std::any_of(
        kReadableCategories.begin(), kReadableCategories.end(),
        [&](const auto& entry) { return entry.first == f.Category; });
    if (!known && f.Status == kStatusInvalid) {
      // Whatever the agent wrote as category failed validation: it is not
      // shown, not even escaped.
      if (!other_seen) themes.push_back(kOtherTheme);
      other_seen = true;
      continue;
    }
    if (seen.insert(f.Category).second) {
      themes.push_back(InertMarkdownLine(readableCategory(f.Category)));
    }
  }
  return themes;
}

std::map<std::string, int, std::less<>> countSeverities(
    const std::vector<Finding>& findings) {
  std::map<std::string, int, std::less<>> counts = {{kSeverityCritical, 0},
                                                    {kSeverityHigh, 0},
                                                    {kSeverityMedium, 0},
                                                    {kSeverityLow, 0},
                                                    {kSeverityNit, 0}};
  for (const Finding& f : findings) ++counts[f.Severity];
  return counts;
}

std::string FormatInlineComment(const Finding& f) {
  return fmt::format(
      "### {}: {}\n\n**Issue:** {}\n\n**Why it matters:** {}\n\n"
      "**Suggested fix:** {}\n",
      InertMarkdownLine(titleCase(f.Severity)), FormatTitle(f.Title),
      InertMarkdown(
          truncate(sanitizeForMarkdown(f.Description), inlineMaxDescLen)),
      InertMarkdown(
          truncate(sanitizeForMarkdown(f.Impact), inlineMaxImpactLen)),
      InertMarkdown(
          truncate(sanitizeForMarkdown(f.SuggestedFix), inlineMaxFixLen)));
}

std::string FormatSummary(const std::vector<Finding>& findings,
                          const std::vector<std::string>& notAnalyzed) {
  auto counts = countSeverities(findings);
  std::vector<std::string> themes = extractThemes(findings);

  std::string out;
  out += "## Code Review Summary\n\n";
  out +=
      "Reviewed this merge request and posted detailed findings as inline "
      "discussions.\n\n";
  out += "### Recommendation\n\n";
  out += "Address comments before merge.\n\n";
  out += "### Severity Counts\n\n";
  out += "| Severity | Count |\n";
  out += "|---|---:|\n";
  out += fmt::format("| Critical | {} |\n",
                     counts.find(kSeverityCritical)->second);
  out += fmt::format("| High | {} |\n", counts.find(kSeverityHigh)->second);
  out += fmt::format("| Medium | {} |\n", counts.find(kSeverityMedium)->second);
  out += fmt::format("| Low | {} |\n", counts.find(kSeverityLow)->second);
  out += fmt::format("| Nit | {} |\n", counts.find(kSeverityNit)->second);
  if (!themes.empty()) {
    out += "\n### Main Themes\n\n";
    for (const std::string& theme : themes) out += fmt::format("- {}\n", theme);
  }
  if (!notAnalyzed.empty()) {
    out += "\n### Files Not Analyzed\n\n";
    for (const std::string& entry : notAnalyzed) {
      // One list item each, whatever line breaks the reason holds.
      out +=
          fmt::format("- {}\n", InertMarkdownLine(sanitizeForMarkdown(entry)));
    }
  }
  return out;
}

}  // namespace findings
