// The hidden markers that let one review live on a change across runs: each
// inline comment ends with its finding's fingerprint, the summary with a
// small JSON record of what the run reviewed and which findings stay open.
// A marker counts only as the last line of a body, so text quoted above it
// cannot stand in for one. Pure functions; thread-safe.
#ifndef ORVIK_FINDINGS_MARKERS_H_
#define ORVIK_FINDINGS_MARKERS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace findings {

// The record's format; a record of another version is not read.
inline constexpr int kSummaryRecordVersion = 1;
// Bounds on what a summary record carries, so that it stays small.
inline constexpr size_t kMaxTrackedFindings = 300;
inline constexpr size_t kMaxTrackedTitleLen = 120;

// One finding the summary still counts as open.
struct TrackedFinding {
  std::string Fingerprint;
  std::string Path;
  std::string Severity;
  std::string Title;
};

struct SummaryRecord {
  int Version = kSummaryRecordVersion;
  std::string HeadSHA;
  std::string BaseSHA;
  std::vector<TrackedFinding> Findings;
};

// "<!-- orvik-review:finding <fingerprint> -->".
std::string FindingMarker(std::string_view fingerprint);
// "<!-- orvik-review:summary <JSON> -->"; findings past kMaxTrackedFindings
// are left out and titles are cut to kMaxTrackedTitleLen code points.
std::string SummaryMarker(const SummaryRecord& record);

// The fingerprint in the finding marker that ends `body`, if one does.
std::optional<std::string> ReadFindingMarker(std::string_view body);
// The record in the summary marker that ends `body`, if one does and it
// reads as a record of this version.
std::optional<SummaryRecord> ReadSummaryMarker(std::string_view body);
// Whether `body` ends with a marker of either kind.
bool HasMarker(std::string_view body);

}  // namespace findings

#endif  // ORVIK_FINDINGS_MARKERS_H_
