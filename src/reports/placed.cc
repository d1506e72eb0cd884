/*
 * Keeps validated findings that have a new-side line of 1 or more and a non-empty path, in list
 * order. Each result points into the list, so the list must outlive the result.
 */
#include "reports/placed.h"

namespace reports {

std::vector<PlacedFinding> PlacedFindings(
    const std::vector<findings::Finding>& list) {
  std::vector<PlacedFinding> out;
  for (const findings::Finding& f : list) {
    if (f.Status != findings::kStatusValidated) continue;
    if (!f.Resolved || !f.Resolved->NewLine || *f.Resolved->NewLine < 1) {
      continue;
    }
    const findings::ResolvedAnchor& a = *f.Resolved;
    // The path comes from the anchor's new path, then the anchor's file path, then the finding's
    // own path.
    std::string path = !a.NewPath.empty()    ? a.NewPath
                       : !a.FilePath.empty() ? a.FilePath
                                             : f.FilePath;
    if (path.empty()) continue;
    out.push_back({&f, std::move(path), *a.NewLine});
  }
  return out;
}

}  // namespace reports
