// The review as it lives on a change across runs: what our earlier runs left
// there (read only from comments the token's own user wrote), and what this
// run does about it: which findings are new, which stay open, which were
// fixed and which of our threads to resolve. Pure functions; thread-safe.
#ifndef ORVIK_CMD_LIVING_H_
#define ORVIK_CMD_LIVING_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "findings/finding.h"
#include "findings/markers.h"
#include "scm/history.h"
#include "scm/types.h"

namespace cmd {

// What our earlier runs left on the change.
struct PriorReview {
  // Our latest summary comment and the record its marker holds.
  std::optional<scm::Comment> Summary;
  std::optional<findings::SummaryRecord> Record;
  // Our inline comments by the fingerprint in their marker.
  std::map<std::string, scm::Comment> Inline;
  // Threads in which someone else wrote too: those are left alone.
  std::set<std::string> RepliedThreads;
};

// Markers in comments anybody but `self` wrote are ignored.
PriorReview ReadPriorReview(const std::vector<scm::Comment>& comments,
                            const scm::User& self);

struct LivingPlan {
  // Postable findings no marker of ours names yet: posted this run.
  std::vector<const findings::Finding*> New;
  // Earlier findings this run reports again, or whose file it did not
  // analyse.
  std::vector<findings::TrackedFinding> StillOpen;
  // Earlier findings this run no longer reports on a file it analysed.
  std::vector<findings::TrackedFinding> Fixed;
  // Our resolvable, unresolved threads of fixed findings nobody replied to.
  std::vector<std::string> Resolve;
};

// `postable` are the findings that get inline comments, `reported` every
// finding the run kept, `analyzed` the files the agent analysed.
LivingPlan PlanLivingReview(
    const PriorReview& prior,
    const std::vector<const findings::Finding*>& postable,
    const std::vector<findings::Finding>& reported,
    const std::vector<std::string>& analyzed);

// The finding as the summary record keeps it.
findings::TrackedFinding Track(const findings::Finding& f);

// "### Since the Last Review" with the three counts and the still open and
// fixed findings, one line each.
std::string FormatHistorySection(size_t newCount, const LivingPlan& plan);

// "No longer reported at <short head SHA>."
std::string ResolutionNote(std::string_view headSHA);

}  // namespace cmd

#endif  // ORVIK_CMD_LIVING_H_
