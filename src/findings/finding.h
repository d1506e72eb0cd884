// The review finding as it travels from the agent's report to the output:
// its severity, category and lifecycle status words, the agent's anchor hint
// and evidence, and the diff position chosen for it. Plain values; share
// between threads only read-only.
#ifndef ORVIK_FINDINGS_FINDING_H_
#define ORVIK_FINDINGS_FINDING_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace findings {

// The three text types hold whatever the agent reported; validation decides
// whether the value is one of the known words below.
using Severity = std::string;
using Category = std::string;
using FindingStatus = std::string;

inline constexpr char kSeverityCritical[] = "critical";
inline constexpr char kSeverityHigh[] = "high";
inline constexpr char kSeverityMedium[] = "medium";
inline constexpr char kSeverityLow[] = "low";
inline constexpr char kSeverityNit[] = "nit";

inline constexpr char kCategorySecurity[] = "security";
inline constexpr char kCategoryCorrectness[] = "correctness";
inline constexpr char kCategoryPerformance[] = "performance";
inline constexpr char kCategoryReliability[] = "reliability";
inline constexpr char kCategoryMaintainability[] = "maintainability";
inline constexpr char kCategoryTesting[] = "testing";
inline constexpr char kCategoryDocumentation[] = "documentation";
inline constexpr char kCategoryConfiguration[] = "configuration";
inline constexpr char kCategoryBuild[] = "build";

inline constexpr char kStatusReported[] = "reported";
inline constexpr char kStatusValidated[] = "validated";
inline constexpr char kStatusInvalid[] = "invalid";
inline constexpr char kStatusDuplicate[] = "duplicate";
inline constexpr char kStatusSkipped[] = "skipped";
// No step assigns it; it only completes the terminal set.
inline constexpr char kStatusPosted[] = "posted";

// Statuses after which a finding is no longer worked on.
inline const std::set<FindingStatus, std::less<>> TerminalStatuses = {
    kStatusInvalid, kStatusDuplicate, kStatusSkipped, kStatusPosted};

// The agent's notes on what it checked; carried, never interpreted. A list
// the agent left out stays absent (written as null), unlike an empty one.
struct Evidence {
  std::optional<std::vector<std::string>> VerifiedFiles;
  std::optional<std::vector<std::string>> GitnexusQueries;
  std::optional<std::vector<std::string>> Notes;
};

// The agent's hint for placing the finding on a diff line.
struct AnchorHint {
  std::string Symbol;
  std::string NearText;
  std::string FallbackNearText;
  bool PreferChangedLine = false;
};

// The diff position chosen for a finding, or why none was found (no line
// numbers, Score 0).
struct ResolvedAnchor {
  std::string FilePath;
  std::string OldPath;
  std::string NewPath;
  std::optional<int64_t> OldLine;
  std::optional<int64_t> NewLine;
  std::string Reason;
  int64_t Score = 0;
};

struct Finding {
  std::string ID;  // never assigned; stays empty
  ::findings::Severity Severity;
  ::findings::Category Category;
  std::string FilePath;
  std::string Title;
  std::string Description;
  std::string Impact;
  std::string SuggestedFix;
  AnchorHint Anchor;
  std::string Confidence;
  ::findings::Evidence Evidence;
  FindingStatus Status;
  // Why the finding is "invalid", "duplicate" or "skipped"; empty otherwise.
  std::string InvalidReason;
  // Absent until anchor resolution has run.
  std::optional<ResolvedAnchor> Resolved;
};

}  // namespace findings

#endif  // ORVIK_FINDINGS_FINDING_H_
