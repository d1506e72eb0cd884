// Test data of the report tests: a review's findings with one validated
// finding of every severity on a line, and two that no report lists.
#ifndef ORVIK_REPORTS_TEST_FINDINGS_H_
#define ORVIK_REPORTS_TEST_FINDINGS_H_

#include <string>
#include <vector>

#include "findings/finding.h"

namespace reports::testing {

inline findings::Finding OnLine(std::string severity, std::string category,
                                std::string path, int64_t line,
                                std::string title) {
  findings::Finding f;
  f.Severity = std::move(severity);
  f.Category = std::move(category);
  f.FilePath = path;
  f.Title = std::move(title);
  f.Description = "What is wrong with " + f.Title + ".";
  f.Impact = "Why " + f.Title + " matters.";
  f.SuggestedFix = "Change it.";
  f.Anchor.NearText = "near " + f.Title;
  f.Confidence = "high";
  f.Status = findings::kStatusValidated;
  f.Resolved = findings::ResolvedAnchor{path, path,          path, std::nullopt,
                                        line, "exact match", 100};
  return f;
}

// critical, high, medium, low and nit on lines 10 to 50 (the high one with
// code in its fix), then an invalid finding on a line and a validated one
// the anchor could not place.
inline std::vector<findings::Finding> SampleFindings() {
  std::vector<findings::Finding> list = {
      OnLine("critical", "security", "src/auth.go", 10,
             "Token compared with =="),
      OnLine("high", "correctness", "src/cart.go", 20, "Negative quantity"),
      OnLine("medium", "reliability", "lib/a b/ü.py", 30, "Unchecked error"),
      OnLine("low", "testing", "src/cart.go", 40, "No test for refunds"),
      OnLine("nit", "maintainability", "src/cart.go", 50, "Long function"),
  };
  list[1].SuggestedFix =
      "Reject negative quantities:\n\n```go\nif it.Qty < 0 {\n\treturn "
      "ErrQty\n}\n```\n";
  findings::Finding invalid =
      OnLine("High", "correctness", "src/cart.go", 60, "Bad severity");
  invalid.Status = findings::kStatusInvalid;
  invalid.InvalidReason = "invalid severity \"High\"";
  list.push_back(invalid);
  findings::Finding unplaced =
      OnLine("high", "security", "src/auth.go", 0, "Somewhere in auth");
  unplaced.Resolved->NewLine.reset();
  unplaced.Resolved->Reason = "no anchor match found";
  unplaced.Resolved->Score = 0;
  list.push_back(unplaced);
  return list;
}

}  // namespace reports::testing

#endif  // ORVIK_REPORTS_TEST_FINDINGS_H_
