// Review states and the fixed table of allowed moves between them. The state
// records how far a review got; it never stops the work. The table is built
// once and only read afterwards, so everything here is thread-safe.
#ifndef ORVIK_REVIEW_STATE_MACHINE_H_
#define ORVIK_REVIEW_STATE_MACHINE_H_

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace review {

using ReviewState = std::string;

inline const ReviewState StateStart = "start";
inline const ReviewState StateFetchedMR = "fetched_mr";
inline const ReviewState StateFetchedDiffs = "fetched_diffs";
inline const ReviewState StateFetchedComments = "fetched_comments";
inline const ReviewState StateBuiltLineMap = "built_line_map";
inline const ReviewState StatePiStarted = "pi_started";
inline const ReviewState StateOverviewSent = "overview_sent";
inline const ReviewState StateFilesAnalyzed = "files_analyzed";
inline const ReviewState StateCrossFileAnalyzed = "cross_file_analyzed";
inline const ReviewState StateValidated = "validated";
inline const ReviewState StateAnchored = "anchored";
inline const ReviewState StateDeduplicated = "deduplicated";
inline const ReviewState StatePosted = "posted";
inline const ReviewState StateDone = "done";
inline const ReviewState StateError = "error";

// From each state to the states allowed to follow it, in the order the
// refusal message prints them. "done" and "error" have no entry.
const std::map<ReviewState, std::vector<ReviewState>>& validTransitions();

// Moves `state` to `next` when the table allows it. Staying put always
// succeeds; a refused move leaves `state` unchanged.
base::Status TransitionTo(ReviewState& state, const ReviewState& next);

}  // namespace review

#endif  // ORVIK_REVIEW_STATE_MACHINE_H_
