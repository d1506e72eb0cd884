/*
 * Reads what earlier runs of ours left on a change and plans this run against it. ReadPriorReview
 * sorts the comments into our inline comments keyed by marker fingerprint, our latest summary
 * record, and threads someone else wrote in. PlanLivingReview merges the record and inline
 * comments into one list of earlier findings, splits this run's postable findings into new or
 * still open, and splits the earlier ones into still open or fixed, choosing threads to resolve.
 * FormatHistorySection renders that plan as Markdown.
 */
#include "cmd/living.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "findings/dedupe.h"
#include "findings/formatting.h"

namespace cmd {
namespace {

// Our inline comments open with "### <Severity>: <title>".
findings::TrackedFinding FromComment(const std::string& fingerprint,
                                     const scm::Comment& c) {
  // Only the first line is read. For example, "### High: kept\n\n<marker>" gives severity "high"
  // and title "kept". Without ": " the severity stays empty and the whole line becomes the title.
  std::string_view first = c.Body;
  first = first.substr(0, first.find('\n'));
  if (first.starts_with("### ")) first.remove_prefix(4);
  std::string severity;
  if (size_t colon = first.find(": "); colon != std::string_view::npos) {
    severity = base::ToLower(first.substr(0, colon));
    first.remove_prefix(colon + 2);
  }
  return {fingerprint, c.Path, severity, std::string(first)};
}

// One line of inert Markdown for text the agent or an earlier run wrote.
std::string OneLine(std::string_view s) {
  // Truncates to kMaxTrackedTitleLen first, then makes the line inert.
  return findings::InertMarkdownLine(
      findings::truncate(s, findings::kMaxTrackedTitleLen));
}

void ListItems(std::string& out, std::string_view heading,
               const std::vector<findings::TrackedFinding>& items) {
  // An empty list adds nothing, so a heading never appears without items under it.
  if (items.empty()) return;
  out += fmt::format("\n{}\n\n", heading);
  for (const findings::TrackedFinding& f : items) {
    out += fmt::format("- {}: {}", findings::titleCase(OneLine(f.Severity)),
                       OneLine(f.Title));
    if (!f.Path.empty()) out += fmt::format(" (in {})", OneLine(f.Path));
    out += "\n";
  }
}

}  // namespace

PriorReview ReadPriorReview(const std::vector<scm::Comment>& comments,
                            const scm::User& self) {
  PriorReview out;
  for (const scm::Comment& c : comments) {
    // A comment by anyone else contributes only its thread ID; its markers are never read.
    if (!scm::WrittenBy(c, self)) {
      if (!c.ThreadID.empty()) out.RepliedThreads.insert(c.ThreadID);
      continue;
    }
    // A finding marker is checked first, so a comment that has one is not read as a summary. For a
    // repeated fingerprint, emplace keeps the first comment.
    if (auto fp = findings::ReadFindingMarker(c.Body)) {
      out.Inline.emplace(*fp, c);
    } else if (auto record = findings::ReadSummaryMarker(c.Body)) {
      // The latest summary holds; comments come oldest first.
      out.Summary = c;
      out.Record = std::move(record);
    }
  }
  return out;
}

// The path prefers the resolved new path, then the resolved old path, then the finding's own
// FilePath.
findings::TrackedFinding Track(const findings::Finding& f) {
  std::string path = f.FilePath;
  if (f.Resolved) {
    if (!f.Resolved->NewPath.empty()) {
      path = f.Resolved->NewPath;
    } else if (!f.Resolved->OldPath.empty()) {
      path = f.Resolved->OldPath;
    }
  }
  return {findings::Fingerprint(f), std::move(path), f.Severity, f.Title};
}

LivingPlan PlanLivingReview(
    const PriorReview& prior,
    const std::vector<const findings::Finding*>& postable,
    const std::vector<findings::Finding>& reported,
    const std::vector<std::string>& analyzed) {
  // What our earlier runs count as open: the summary's record, and any
  // inline comment it does not name (a run whose summary failed).
  std::vector<findings::TrackedFinding> earlier;
  std::set<std::string, std::less<>> known;
  // Record entries go in first, so FromComment is used only for inline comments the record does
  // not name. A fingerprint repeated in the record is kept once.
  if (prior.Record) {
    for (const findings::TrackedFinding& f : prior.Record->Findings) {
      if (known.insert(f.Fingerprint).second) earlier.push_back(f);
    }
  }
  for (const auto& [fp, comment] : prior.Inline) {
    if (known.insert(fp).second) earlier.push_back(FromComment(fp, comment));
  }

  LivingPlan plan;
  std::set<std::string, std::less<>> open;
  // A postable finding that is already known never becomes New, so it is not posted again. It is
  // added to StillOpen once per fingerprint.
  for (const findings::Finding* f : postable) {
    findings::TrackedFinding t = Track(*f);
    if (!known.contains(t.Fingerprint)) {
      plan.New.push_back(f);
    } else if (open.insert(t.Fingerprint).second) {
      plan.StillOpen.push_back(std::move(t));
    }
  }
  std::set<std::string, std::less<>> now;
  for (const findings::Finding& f : reported) {
    now.insert(findings::Fingerprint(f));
  }
  const std::set<std::string, std::less<>> looked(analyzed.begin(),
                                                  analyzed.end());
  // An earlier finding not already open stays open if this run reported it at all (even when not
  // postable) or did not analyse its path. Otherwise it is fixed. For example, with analyzed
  // {"a.py"}, a finding in b.py stays open.
  for (findings::TrackedFinding& f : earlier) {
    if (open.contains(f.Fingerprint)) continue;
    if (now.contains(f.Fingerprint) || !looked.contains(f.Path)) {
      open.insert(f.Fingerprint);
      plan.StillOpen.push_back(std::move(f));
      continue;
    }
    // A fixed finding's thread is resolved only when it is ours, resolvable, not yet resolved, and
    // nobody else wrote in it. A finding known only from the record has no inline comment, so it
    // has nothing to resolve.
    if (auto it = prior.Inline.find(f.Fingerprint); it != prior.Inline.end()) {
      const scm::Comment& c = it->second;
      if (!c.ThreadID.empty() && c.Resolvable && !c.Resolved &&
          !prior.RepliedThreads.contains(c.ThreadID)) {
        plan.Resolve.push_back(c.ThreadID);
      }
    }
    plan.Fixed.push_back(std::move(f));
  }
  return plan;
}

// The new count comes from the caller rather than from plan.New.
std::string FormatHistorySection(size_t newCount, const LivingPlan& plan) {
  std::string out = "\n### Since the Last Review\n\n";
  out += fmt::format("- New in this run: {}\n", newCount);
  out += fmt::format("- Still open: {}\n", plan.StillOpen.size());
  out += fmt::format("- Fixed since the last run: {}\n", plan.Fixed.size());
  ListItems(out, "#### Still Open", plan.StillOpen);
  ListItems(out, "#### Fixed Since the Last Run", plan.Fixed);
  return out;
}

std::string ResolutionNote(std::string_view headSHA) {
  // The head shortened to eight characters, as in the progress lines.
  return fmt::format("No longer reported at {}.", headSHA.substr(0, 8));
}

}  // namespace cmd
