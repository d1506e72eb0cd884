/*
 * Turns each secret the scanner finds in a change's added lines into a finished finding, and
 * checks whether an earlier comment already carries it. SecretFindings joins each file's added
 * lines into one text, scans it once, and maps each match's start back to its new-file line
 * through two parallel vectors, so the finding leaves with its anchor already resolved.
 */
#include "review/secret_findings.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "anchors/resolver.h"
#include "base/text.h"

namespace review {

std::vector<findings::Finding> SecretFindings(
    const secrets::Scanner& scanner,
    const std::vector<diff::FileDiff>& fileDiffs) {
  std::vector<findings::Finding> out;
  for (const diff::FileDiff& file : fileDiffs) {
    // The added lines as one text, so that a key block over several lines
    // is seen whole; `starts` maps a position back to its line.
    std::string added;
    // starts and numbers grow together, one entry per added line, so an index into one is valid in
    // the other; starts is ascending, as upper_bound needs.
    std::vector<size_t> starts;
    std::vector<int64_t> numbers;
    for (const diff::DiffLine& line : file.Lines) {
      // Added lines without a new line number are left out, so they never become a finding's line.
      if (line.Kind != diff::DiffLineKind::kAdded || !line.NewLine) continue;
      starts.push_back(added.size());
      numbers.push_back(*line.NewLine);
      added.append(line.Text.view());
      added.push_back('\n');
    }
    for (const secrets::Match& m : scanner.Scan(added)) {
      // Picks the last line that starts at or before m.Begin: with starts {0, 10, 25} and Begin
      // 12, upper_bound points at 25 (index 2), and minus one gives entry 1.
      const size_t i = static_cast<size_t>(
          std::upper_bound(starts.begin(), starts.end(), m.Begin) -
          starts.begin() - 1);
      const int64_t line = numbers[i];
      findings::Finding f;
      f.Severity = "critical";
      f.Category = "security";
      f.FilePath = anchors::firstPath(file);
      f.Title = "Possible secret committed: " + m.Kind;
      f.Description = fmt::format(
          "Line {} adds what looks like a {} ({}). It was replaced by {} in "
          "everything sent to the language model.",
          line, m.Kind, m.Masked, secrets::kRedacted);
      f.Impact =
          "Anyone who can read the repository, its history or its build logs "
          "can use the credential until it is revoked.";
      f.SuggestedFix =
          "Revoke the credential, remove it from the change and the branch "
          "history, and load it at run time from a secret store or a CI "
          "variable.";
      // Never the secret itself: the hint is written to reports.
      f.Anchor.NearText = m.Masked;
      f.Anchor.PreferChangedLine = true;
      f.Confidence = "high";
      f.Status = findings::kStatusReported;
      findings::ResolvedAnchor& at = f.Resolved.emplace();
      at.FilePath = f.FilePath;
      at.OldPath = file.OldPath;
      at.NewPath = file.NewPath;
      at.NewLine = line;
      at.Reason = "secret found on added line";
      at.Score = anchors::exactMatchAdded;
      out.push_back(std::move(f));
    }
  }
  return out;
}

bool SecretAlreadyReported(const findings::Finding& f,
                           const std::vector<scm::Comment>& comments) {
  // Case and surrounding spaces are ignored, and any comment whose body contains the whole
  // description counts as a match.
  const std::string description = base::ToLower(base::TrimSpace(f.Description));
  for (const scm::Comment& c : comments) {
    if (base::ToLower(c.Body).find(description) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace review
