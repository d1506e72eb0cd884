// The SARIF 2.1.0 log of a review: one run with this tool as its driver,
// one rule per finding category, and one result per validated finding on a
// line, for code-scanning views that read SARIF. Pure; thread-safe.
#ifndef ORVIK_REPORTS_SARIF_H_
#define ORVIK_REPORTS_SARIF_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"

namespace reports {

// "critical" and "high" -> "error", "medium" -> "warning", anything else
// "note".
std::string_view SarifLevel(std::string_view severity);

// A repository-relative path as a relative URI reference: every byte
// outside letters, digits, "-._~!$&'()*+,;=@" and "/" is percent-encoded.
std::string SarifURI(std::string_view path);

// The code of a suggested fix: the content of its first fenced block
// (``` or ~~~), or nothing when the fix is prose only.
struct FixCode {
  std::string code;   // ends with a line feed
  std::string prose;  // the text around the block, trimmed
};
std::optional<FixCode> ExtractFixCode(std::string_view fix);

// The whole log. `toolVersion` becomes the driver's version.
nlohmann::ordered_json SarifReport(const std::vector<findings::Finding>& list,
                                   std::string_view toolVersion);

}  // namespace reports

#endif  // ORVIK_REPORTS_SARIF_H_
