// Removal of repeated findings: exact repeats (equal fingerprints), near
// repeats (same file and severity, similar titles) and findings whose title
// already appears in a comment on the change. Keeps no state between calls;
// concurrent calls on separate lists are safe.
#ifndef ORVIK_FINDINGS_DEDUPE_H_
#define ORVIK_FINDINGS_DEDUPE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"
#include "scm/types.h"

namespace findings {

// Longest common prefix that earns the Winkler bonus.
inline constexpr size_t jaroWinklerMaxPrefix = 4;
// Titles scoring at least this much are the same finding.
inline constexpr double kSimilarityThreshold = 0.9;

// SHA-256 of `key` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view key);

// Sha256Hex of "severity|category|path|title|near text", each part
// normalised.
std::string Fingerprint(const Finding& f);

// Marks every dropped finding in place ("duplicate" or "skipped" with its
// reason) and returns the kept ones in input order. The earlier finding of
// a pair always survives. Logs one entry per repeat.
std::vector<Finding> Deduplicate(
    std::vector<Finding>& findings,
    const std::vector<scm::Comment>& existingComments);

// Jaro-Winkler similarity of two byte strings, in [0, 1].
double jaroWinkler(std::string_view s1, std::string_view s2);

// True when the finding's trimmed, lower-cased title occurs in the trimmed,
// lower-cased body of some comment.
bool matchesExistingComment(const Finding& f,
                            const std::vector<scm::Comment>& comments);

// Trimmed, backslashes turned into slashes, lower-cased.
std::string normalizePath(std::string_view s);
// Lower-cased words joined by single spaces.
std::string normalizeText(std::string_view s);
// Lower-cased with every punctuation character deleted.
std::string stripMarks(std::string_view s);
// normalizeText after stripMarks.
std::string normalizeForSimilarity(std::string_view s);

}  // namespace findings

#endif  // ORVIK_FINDINGS_DEDUPE_H_
