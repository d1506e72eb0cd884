// Anchor resolution: places each finding on an added line of its file's
// diff by searching for the agent's hint text, and records the line, a
// score and the reason. Never fails; a finding that cannot be placed gets an
// anchor without line numbers and score 0. Pure functions over the caller's
// data; thread-safe for separate lists.
#ifndef ORVIK_ANCHORS_RESOLVER_H_
#define ORVIK_ANCHORS_RESOLVER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diff/diff.h"
#include "findings/finding.h"

namespace anchors {

// The text occurs on exactly one added line.
inline constexpr int exactMatchAdded = 100;
// Several added lines match and the symbol picks one of them.
inline constexpr int symbolBonus = 20;
// Several added lines match and nothing decides between them.
inline constexpr int ambiguousPenalty = -50;
// The text occurs only on context lines; the nearest added line is taken.
inline constexpr int exactMatchContext = 80;
// The position was found with the fallback text.
inline constexpr int fallbackPenalty = -10;

// Lowest score at which a placement is trusted for an inline comment.
// Resolution itself applies no minimum.
inline constexpr int MinPostableScore = 80;

struct AnchorCandidate {
  diff::DiffLine Line;
  int Score = 0;
  std::string MatchReason;
};

// Sets Resolved on every finding, whatever its status, from the file diff
// whose NewPath equals the finding's FilePath exactly (the later one when
// two share a path). Returns the same list.
std::vector<findings::Finding>& ResolveAll(
    std::vector<findings::Finding>& ff,
    const std::vector<diff::FileDiff>& fileDiffs);

// The hint's NearText, then its FallbackNearText, searched in one file diff.
findings::ResolvedAnchor Resolve(const findings::AnchorHint& hint,
                                 const diff::FileDiff& fileDiff);

// The steps of Resolve, exposed for tests and tools. Matching everywhere is
// a case-insensitive substring test on the untrimmed line text.
std::optional<AnchorCandidate> resolveText(std::string_view nearText,
                                           std::string_view symbol,
                                           const diff::FileDiff& fileDiff,
                                           int penalty);
std::vector<AnchorCandidate> searchAddedLines(std::string_view text,
                                              const diff::FileDiff& fileDiff);
std::optional<AnchorCandidate> searchContextLines(
    std::string_view text, const diff::FileDiff& fileDiff);
std::optional<AnchorCandidate> pickNearSymbol(
    std::string_view symbol, const std::vector<AnchorCandidate>& candidates,
    const diff::FileDiff& fileDiff);
std::optional<int64_t> findSymbolLine(std::string_view symbol,
                                      const diff::FileDiff& fileDiff);
std::optional<diff::DiffLine> findNearestAddedLine(
    const diff::FileDiff& fileDiff, int64_t hunkIndex, int64_t newLine);
findings::ResolvedAnchor buildAnchor(const diff::FileDiff& fileDiff,
                                     const AnchorCandidate& candidate);
// NewPath, or OldPath when NewPath is empty.
const std::string& firstPath(const diff::FileDiff& fileDiff);

}  // namespace anchors

#endif  // ORVIK_ANCHORS_RESOLVER_H_
