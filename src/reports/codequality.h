// The GitLab Code Quality report: a JSON array with one CodeClimate issue
// per validated finding on a line, which GitLab shows in the merge request
// once a job publishes it as its `codequality` report artifact. Pure;
// thread-safe.
#ifndef ORVIK_REPORTS_CODEQUALITY_H_
#define ORVIK_REPORTS_CODEQUALITY_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"
#include "reports/placed.h"

namespace reports {

// "critical" -> "blocker", "high" -> "critical", "medium" -> "major",
// "low" -> "minor", "nit" -> "info"; anything else "info".
std::string_view CodeQualitySeverity(std::string_view severity);

// SHA-256 (hex) of the finding's own fingerprint, its path and its line:
// the same finding at the same place keeps it from run to run, so GitLab
// can tell new issues from known ones.
std::string CodeQualityFingerprint(const PlacedFinding& p);

// The array, in the list's order; [] when no finding qualifies.
nlohmann::ordered_json CodeQualityReport(
    const std::vector<findings::Finding>& list);

}  // namespace reports

#endif  // ORVIK_REPORTS_CODEQUALITY_H_
