/*
 * Places a finding's hint text on one line of a file diff. Resolve tries the near text and then,
 * only if that fails, the fallback text with a penalty; resolveText runs each try. resolveText
 * searches added lines first and uses the symbol's line to choose among several matches. Failing
 * that, it searches context lines and moves the hit to the nearest added line of the same hunk.
 * buildAnchor and Unplaced turn the outcome into a ResolvedAnchor carrying the diff's paths.
 * ResolveAll indexes the diffs by NewPath and resolves each finding against its diff, or records
 * that none exists.
 */
#include "anchors/resolver.h"

#include <fmt/format.h>

#include <unordered_map>

#include "base/quote.h"
#include "base/text.h"

namespace anchors {
namespace {

// These reason texts are what callers see in ResolvedAnchor::Reason, and the tests compare them
// literally, so a wording change here must be made in both places.
constexpr char kReasonExactAdded[] = "exact near_text match on added line";
constexpr char kReasonNearSymbol[] =
    "near_text match on added line, closest to symbol";
constexpr char kReasonAmbiguous[] =
    "near_text match on added line (ambiguous, multiple matches)";
constexpr char kReasonContext[] =
    "near_text match on context line, attached to nearest added line";
constexpr char kReasonNoMatch[] =
    "no anchor match found for near_text or fallback_near_text";

// Line numbers come from hunk headers and may be anywhere in the int64
// range, so the distance is taken without signed overflow.
uint64_t Distance(int64_t a, int64_t b) {
  // Unsigned subtraction of the larger from the smaller gives the exact gap over the whole range.
  // For a = INT64_MAX and b = INT64_MIN the result is 2^64 - 1, which fits in uint64_t but not in
  // int64_t.
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// `lower_needle` is already lower-cased.
bool LineContains(const diff::DiffLine& line, std::string_view lower_needle) {
  // The line is lowered with the same base::ToLower that every caller applies to the needle, so
  // both sides are folded alike.
  return base::ToLower(line.Text).find(lower_needle) != std::string::npos;
}

// Anchor for a hint that matched nowhere. It keeps the diff's paths, but the line numbers stay
// empty and Score keeps its default, which the tests see as 0.
findings::ResolvedAnchor Unplaced(const diff::FileDiff& fileDiff) {
  findings::ResolvedAnchor a;
  a.FilePath = firstPath(fileDiff);
  a.OldPath = fileDiff.OldPath;
  a.NewPath = fileDiff.NewPath;
  a.Reason = kReasonNoMatch;
  return a;
}

}  // namespace

// Returns a reference into fileDiff, so it is valid only while that diff lives.
const std::string& firstPath(const diff::FileDiff& fileDiff) {
  return fileDiff.NewPath.empty() ? fileDiff.OldPath : fileDiff.NewPath;
}

// Copies the candidate's line numbers, reason and score next to the diff's paths; nothing is
// recomputed here.
findings::ResolvedAnchor buildAnchor(const diff::FileDiff& fileDiff,
                                     const AnchorCandidate& candidate) {
  findings::ResolvedAnchor a;
  a.FilePath = firstPath(fileDiff);
  a.OldPath = fileDiff.OldPath;
  a.NewPath = fileDiff.NewPath;
  a.OldLine = candidate.Line.OldLine;
  a.NewLine = candidate.Line.NewLine;
  a.Reason = candidate.MatchReason;
  a.Score = candidate.Score;
  return a;
}

// Collects every added line containing the text, in diff order, with score and reason left empty
// for resolveText. The order matters: the first element becomes the answer when several match and
// no symbol decides.
std::vector<AnchorCandidate> searchAddedLines(std::string_view text,
                                              const diff::FileDiff& fileDiff) {
  const std::string needle = base::ToLower(text);
  std::vector<AnchorCandidate> out;
  for (const diff::DiffLine& line : fileDiff.Lines) {
    if (line.Kind == diff::DiffLineKind::kAdded && LineContains(line, needle)) {
      out.push_back({line, 0, ""});
    }
  }
  return out;
}

std::optional<diff::DiffLine> findNearestAddedLine(
    const diff::FileDiff& fileDiff, int64_t hunkIndex, int64_t newLine) {
  const diff::DiffLine* best = nullptr;
  uint64_t best_distance = 0;
  for (const diff::DiffLine& line : fileDiff.Lines) {
    if (line.Kind != diff::DiffLineKind::kAdded ||
        line.HunkIndex != hunkIndex || !line.NewLine) {
      continue;
    }
    const uint64_t d = Distance(*line.NewLine, newLine);
    if (best == nullptr || d < best_distance) {
      best = &line;
      best_distance = d;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Returns at the first matching context line, in diff order, whose hunk has an added line. A match
// in a hunk with no added lines is skipped, and the search goes on to later matches.
std::optional<AnchorCandidate> searchContextLines(
    std::string_view text, const diff::FileDiff& fileDiff) {
  const std::string needle = base::ToLower(text);
  for (const diff::DiffLine& line : fileDiff.Lines) {
    if (line.Kind != diff::DiffLineKind::kContext || !line.NewLine ||
        !LineContains(line, needle)) {
      continue;
    }
    if (auto added =
            findNearestAddedLine(fileDiff, line.HunkIndex, *line.NewLine)) {
      return AnchorCandidate{std::move(*added), 0, ""};
    }
  }
  return std::nullopt;
}

std::optional<int64_t> findSymbolLine(std::string_view symbol,
                                      const diff::FileDiff& fileDiff) {
  // The symbol is trimmed and lower-cased like the text, and a blank symbol yields nothing.
  const std::string needle = base::ToLower(base::TrimSpace(symbol));
  if (needle.empty()) return std::nullopt;
  for (const diff::DiffLine& line : fileDiff.Lines) {
    if (line.NewLine && LineContains(line, needle)) return *line.NewLine;
  }
  return std::nullopt;
}

std::optional<AnchorCandidate> pickNearSymbol(
    std::string_view symbol, const std::vector<AnchorCandidate>& candidates,
    const diff::FileDiff& fileDiff) {
  const std::optional<int64_t> symbol_line = findSymbolLine(symbol, fileDiff);
  if (!symbol_line) return std::nullopt;
  const AnchorCandidate* best = nullptr;
  uint64_t best_distance = 0;
  for (const AnchorCandidate& c : candidates) {
    if (!c.Line.NewLine) continue;
    const uint64_t d = Distance(*c.Line.NewLine, *symbol_line);
    if (best == nullptr || d < best_distance) {
      best = &c;
      best_distance = d;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// The score is a base plus penalty: one added match 100, several decided by the symbol 120,
// several undecided 50, context only 80. Resolve passes 0 or fallbackPenalty (-10), so an
// undecided match found through the fallback scores 40.
std::optional<AnchorCandidate> resolveText(std::string_view nearText,
                                           std::string_view symbol,
                                           const diff::FileDiff& fileDiff,
                                           int penalty) {
  const std::string_view text = base::TrimSpace(nearText);
  // A blank text stops here, since an empty needle would be found in every line.
  if (text.empty()) return std::nullopt;

  std::vector<AnchorCandidate> added = searchAddedLines(text, fileDiff);
  if (added.size() == 1) {
    AnchorCandidate c = std::move(added.front());
    c.Score = exactMatchAdded + penalty;
    c.MatchReason = kReasonExactAdded;
    return c;
  }
  if (added.size() > 1) {
    if (!symbol.empty()) {
      if (auto picked = pickNearSymbol(symbol, added, fileDiff)) {
        picked->Score = exactMatchAdded + symbolBonus + penalty;
        picked->MatchReason = kReasonNearSymbol;
        return picked;
      }
    }
    // No symbol, or no candidate near a symbol line: the first match in diff order is taken.
    AnchorCandidate c = std::move(added.front());
    c.Score = exactMatchAdded + ambiguousPenalty + penalty;
    c.MatchReason = kReasonAmbiguous;
    return c;
  }
  // Context lines are searched only when no added line matched.
  if (auto c = searchContextLines(text, fileDiff)) {
    c->Score = exactMatchContext + penalty;
    c->MatchReason = kReasonContext;
    return c;
  }
  return std::nullopt;
}

// The fallback is tried whenever the near text yields nothing, including when the near text is
// blank. A fallback of only blanks passes the empty() test but is trimmed to nothing inside
// resolveText, so it also ends in Unplaced.
findings::ResolvedAnchor Resolve(const findings::AnchorHint& hint,
                                 const diff::FileDiff& fileDiff) {
  if (auto c = resolveText(hint.NearText, hint.Symbol, fileDiff, 0)) {
    return buildAnchor(fileDiff, *c);
  }
  if (!hint.FallbackNearText.empty()) {
    if (auto c = resolveText(hint.FallbackNearText, hint.Symbol, fileDiff,
                             fallbackPenalty)) {
      return buildAnchor(fileDiff, *c);
    }
  }
  return Unplaced(fileDiff);
}

std::vector<findings::Finding>& ResolveAll(
    std::vector<findings::Finding>& ff,
    const std::vector<diff::FileDiff>& fileDiffs) {
  // Keys are views into the diffs' NewPath strings, so fileDiffs must stay unchanged while the map
  // is in use. A later diff with the same NewPath overwrites the earlier entry.
  std::unordered_map<std::string_view, const diff::FileDiff*> diffByNewPath;
  diffByNewPath.reserve(fileDiffs.size());
  for (const diff::FileDiff& fd : fileDiffs) {
    // Diffs with an empty NewPath are left out, so no finding can reach them, not even through
    // OldPath.
    if (!fd.NewPath.empty()) diffByNewPath[fd.NewPath] = &fd;
  }
  for (findings::Finding& f : ff) {
    // The lookup is exact: "./auth.py" does not find "auth.py".
    auto it = diffByNewPath.find(f.FilePath);
    if (it != diffByNewPath.end()) {
      f.Resolved = Resolve(f.Anchor, *it->second);
      continue;
    }
    // Without a diff only FilePath and the reason are set. The reason quotes the path, so an empty
    // path reads as "".
    findings::ResolvedAnchor a;
    a.FilePath = f.FilePath;
    a.Reason = fmt::format("no diff found for {}", base::Quote(f.FilePath));
    f.Resolved = std::move(a);
  }
  return ff;
}

}  // namespace anchors
