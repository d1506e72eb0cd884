#include "findings/formatting.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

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

}  // namespace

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
  for (const Finding& f : findings) {
    if (seen.insert(f.Category).second) {
      themes.push_back(readableCategory(f.Category));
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
      titleCase(f.Severity), sanitizeForMarkdown(f.Title),
      truncate(sanitizeForMarkdown(f.Description), inlineMaxDescLen),
      truncate(sanitizeForMarkdown(f.Impact), inlineMaxImpactLen),
      truncate(sanitizeForMarkdown(f.SuggestedFix), inlineMaxFixLen));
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
      std::string item = sanitizeForMarkdown(entry);
      std::replace(item.begin(), item.end(), '\n', ' ');
      std::replace(item.begin(), item.end(), '\r', ' ');
      out += fmt::format("- {}\n", item);
    }
  }
  return out;
}

}  // namespace findings
