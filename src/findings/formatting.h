// Markdown bodies for posting: one inline comment per finding and one
// summary comment per review. Pure functions; thread-safe.
#ifndef ORVIK_FINDINGS_FORMATTING_H_
#define ORVIK_FINDINGS_FORMATTING_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"

namespace findings {

// Limits of the inline comment's parts, in code points.
inline constexpr size_t inlineMaxDescLen = 800;
inline constexpr size_t inlineMaxImpactLen = 400;
inline constexpr size_t inlineMaxFixLen = 800;

// "### <Severity>: <title>" followed by the issue, why it matters and the
// suggested fix, each shortened to its limit.
std::string FormatInlineComment(const Finding& f);

// Fixed introduction and recommendation, the five severity counts and the
// categories seen, in order of first appearance; then, when some files
// could not be analysed, one list item per entry of `notAnalyzed` (the
// review's file errors: path and reason).
std::string FormatSummary(const std::vector<Finding>& findings,
                          const std::vector<std::string>& notAnalyzed = {});

// One readable name per distinct category, in order of first appearance.
std::vector<std::string> extractThemes(const std::vector<Finding>& findings);
std::string readableCategory(std::string_view c);
// First character upper-cased, the rest lower-cased.
std::string titleCase(std::string_view s);
// Code fences removed, then trimmed.
std::string sanitizeForMarkdown(std::string_view s);
// Every "```", then every "~~~", deleted.
std::string stripCodeFences(std::string_view s);
// At most maxLen code points, with "…" appended when anything was cut.
std::string truncate(std::string_view s, size_t maxLen);
// Findings per exact severity text; the five severities are always present.
std::map<std::string, int, std::less<>> countSeverities(
    const std::vector<Finding>& findings);

}  // namespace findings

#endif  // ORVIK_FINDINGS_FORMATTING_H_
