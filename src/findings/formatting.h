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
// suggested fix, each shortened to its limit. Every field is made inert
// (InertMarkdown); a severity outside the five is shown as escaped text.
std::string FormatInlineComment(const Finding& f);

// The title as the inline comment's heading shows it: code fences removed,
// trimmed, on one line and inert.
std::string FormatTitle(std::string_view title);

// Fixed introduction and recommendation, the five severity counts and the
// categories seen, in order of first appearance; then, when some files
// could not be analysed, one list item per entry of `notAnalyzed` (the
// review's file errors: path and reason).
std::string FormatSummary(const std::vector<Finding>& findings,
                          const std::vector<std::string>& notAnalyzed = {});

// One readable name per distinct category, in order of first appearance,
// each inert; an invalid finding's category outside the nine known ones is
// never shown, all such categories give the one theme "Other".
std::vector<std::string> extractThemes(const std::vector<Finding>& findings);
std::string readableCategory(std::string_view c);
// First character upper-cased, the rest lower-cased.
std::string titleCase(std::string_view s);
// Code fences removed, then trimmed.
std::string sanitizeForMarkdown(std::string_view s);
// Every "```", then every "~~~", deleted.
std::string stripCodeFences(std::string_view s);
// Agent or server text made inert for a comment body on GitLab and Forgejo:
// it reads the same but cannot notify, embed, link, inject HTML or start a
// block of its own. Control characters are shown as escapes (\x1b), CR line
// ends become line feeds, and code spans on one line are kept as they are.
std::string InertMarkdown(std::string_view s);
// The same for text that must stay on one line: line breaks become blanks.
std::string InertMarkdownLine(std::string_view s);
// At most maxLen code points, with "…" appended when anything was cut.
std::string truncate(std::string_view s, size_t maxLen);
// Findings per exact severity text; the five severities are always present.
std::map<std::string, int, std::less<>> countSeverities(
    const std::vector<Finding>& findings);

}  // namespace findings

#endif  // ORVIK_FINDINGS_FORMATTING_H_
