// The severity gate a CI job fails on, and the per-severity counts of a
// review's validated findings that both the gate and the commit status
// describe. Pure; thread-safe.
#ifndef ORVIK_REPORTS_GATE_H_
#define ORVIK_REPORTS_GATE_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "findings/finding.h"

namespace reports {

// Validated findings per severity, worst first: critical, high, medium, low,
// nit.
struct SeverityCounts {
  std::array<int, 5> bySeverity{};

  int Total() const;
  // The non-zero counts, worst first: "1 high, 2 low"; empty when none.
  std::string Breakdown() const;
  // "3 findings: 1 high, 2 low", "1 finding: 1 critical", "no findings".
  std::string Describe() const;
};

// Counts every validated finding, with or without a line: a finding the
// tool could not place is still a problem the summary reports.
SeverityCounts CountValidated(const std::vector<findings::Finding>& list);

// The lowest severity that fails the job; nothing for "none".
class FailOn {
 public:
  FailOn() = default;

  // "critical", "high", "medium", "low", "nit" or "none", in any case and
  // surrounded by blanks; fails naming the accepted words otherwise.
  static base::Result<FailOn> Parse(std::string_view text);

  bool enabled() const { return rank_.has_value(); }
  // The threshold's word, "none" when disabled.
  std::string_view name() const;

  // The findings at or above the threshold, per severity (all zero when
  // disabled).
  SeverityCounts Reached(const SeverityCounts& counts) const;

 private:
  explicit FailOn(size_t rank) : rank_(rank) {}
  std::optional<size_t> rank_;
};

// The severity words, worst first.
inline constexpr std::array<std::string_view, 5> kSeverityOrder = {
    findings::kSeverityCritical, findings::kSeverityHigh,
    findings::kSeverityMedium, findings::kSeverityLow, findings::kSeverityNit};

}  // namespace reports

#endif  // ORVIK_REPORTS_GATE_H_
