/*
 * Counts validated findings per severity, renders the counts as text, and parses and applies a
 * fail-on threshold. Every loop walks kSeverityOrder, so an index is a rank from 0 (critical) to 4
 * (nit). FailOn stores that rank, and Reached keeps the counts from index 0 up to it.
 */
#include "reports/gate.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"

namespace reports {

int SeverityCounts::Total() const {
  int total = 0;
  for (int n : bySeverity) total += n;
  return total;
}

std::string SeverityCounts::Breakdown() const {
  std::string out;
  for (size_t i = 0; i < kSeverityOrder.size(); ++i) {
    // Zero counts are skipped, so {0,1,0,2,0} gives "1 high, 2 low".
    if (bySeverity[i] == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", bySeverity[i], kSeverityOrder[i]);
  }
  return out;
}

std::string SeverityCounts::Describe() const {
  const int total = Total();
  if (total == 0) return "no findings";
  return fmt::format("{} finding{}: {}", total, total == 1 ? "" : "s",
                     Breakdown());
}

SeverityCounts CountValidated(const std::vector<findings::Finding>& list) {
  SeverityCounts counts;
  for (const findings::Finding& f : list) {
    if (f.Status != findings::kStatusValidated) continue;
    for (size_t i = 0; i < kSeverityOrder.size(); ++i) {
      // The comparison is exact, so a severity outside the five words, such as "High", is counted
      // nowhere.
      if (f.Severity == kSeverityOrder[i]) {
        ++counts.bySeverity[i];
        break;
      }
    }
  }
  return counts;
}

base::Result<FailOn> FailOn::Parse(std::string_view text) {
  // Trimmed and lowercased before matching, so " Medium\t" is accepted, while the error message
  // still quotes the text as given.
  const std::string word = base::ToLower(base::TrimSpace(text));
  if (word == "none") return FailOn();
  for (size_t i = 0; i < kSeverityOrder.size(); ++i) {
    if (word == kSeverityOrder[i]) return FailOn(i);
  }
  return base::Fail(fmt::format(
      "unknown severity {}: want critical, high, medium, low, nit or none",
      base::Quote(text)));
}

std::string_view FailOn::name() const {
  return rank_ ? kSeverityOrder[*rank_] : std::string_view("none");
}

SeverityCounts FailOn::Reached(const SeverityCounts& counts) const {
  SeverityCounts out;
  if (!rank_) return out;
  // The bound is inclusive: "high" (rank 1) copies indices 0 and 1, which are critical and high.
  for (size_t i = 0; i <= *rank_; ++i) out.bySeverity[i] = counts.bySeverity[i];
  return out;
}

}  // namespace reports
