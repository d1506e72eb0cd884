// The findings a CI report lists: those that passed validation and sit on a
// line of the change, with the path and line the report names. Findings
// without a line or that failed validation describe nothing a reader could
// find in the code, so the reports leave them out. Pure; thread-safe.
#ifndef ORVIK_REPORTS_PLACED_H_
#define ORVIK_REPORTS_PLACED_H_

#include <cstdint>
#include <string>
#include <vector>

#include "findings/finding.h"

namespace reports {

struct PlacedFinding {
  const findings::Finding* finding;  // points into the caller's list
  std::string path;  // path after the change, relative to the repository
  int64_t line;      // new-side line, from 1
};

// The validated findings with a new-side line, in list order.
std::vector<PlacedFinding> PlacedFindings(
    const std::vector<findings::Finding>& list);

}  // namespace reports

#endif  // ORVIK_REPORTS_PLACED_H_
