/*
 * Turns validated findings that sit on a line into an array of issue objects. PlacedFindings picks
 * the findings and gives each its path and line. Each finding becomes one object whose keys are
 * always written in the same order, with its severity mapped onto a five-word scale.
 */
#include "reports/codequality.h"

#include "findings/dedupe.h"

namespace reports {

std::string_view CodeQualitySeverity(std::string_view severity) {
  if (severity == findings::kSeverityCritical) return "blocker";
  if (severity == findings::kSeverityHigh) return "critical";
  if (severity == findings::kSeverityMedium) return "major";
  if (severity == findings::kSeverityLow) return "minor";
  // Any other word lands here, including "nit" and a differently cased "High".
  return "info";
}

std::string CodeQualityFingerprint(const PlacedFinding& p) {
  return findings::Sha256Hex(findings::Fingerprint(*p.finding) + "|" + p.path +
                             "|" + std::to_string(p.line));
}

nlohmann::ordered_json CodeQualityReport(
    const std::vector<findings::Finding>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const PlacedFinding& p : PlacedFindings(list)) {
    const findings::Finding& f = *p.finding;
    nlohmann::ordered_json issue = nlohmann::ordered_json::object();
    // A title made only of a line reference is empty after validation.
    issue["description"] = f.Title.empty() ? f.Description : f.Title;
    issue["check_name"] = f.Category;
    issue["fingerprint"] = CodeQualityFingerprint(p);
    issue["severity"] = std::string(CodeQualitySeverity(f.Severity));
    issue["location"] = {{"path", p.path}, {"lines", {{"begin", p.line}}}};
    out.push_back(std::move(issue));
  }
  return out;
}

}  // namespace reports
