/*
 * Fixes the order of review steps as a table from each state to the states it may move to, and
 * TransitionTo moves a state only along that table. Every step may also go to StateError, and
 * after deduplication the review may finish without posting.
 */
#include "review/state_machine.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace review {

const std::map<ReviewState, std::vector<ReviewState>>& validTransitions() {
  // Built once on first use and never destroyed, so the returned reference stays valid until
  // program exit.
  static const auto* const kTable =
      new std::map<ReviewState, std::vector<ReviewState>>{
          {StateStart, {StateFetchedMR, StateError}},
          {StateFetchedMR, {StateFetchedDiffs, StateError}},
          {StateFetchedDiffs, {StateFetchedComments, StateError}},
          {StateFetchedComments, {StateBuiltLineMap, StateError}},
          {StateBuiltLineMap, {StatePiStarted, StateError}},
          {StatePiStarted, {StateOverviewSent, StateError}},
          {StateOverviewSent, {StateFilesAnalyzed, StateError}},
          {StateFilesAnalyzed, {StateCrossFileAnalyzed, StateError}},
          {StateCrossFileAnalyzed, {StateValidated, StateError}},
          {StateValidated, {StateAnchored, StateError}},
          {StateAnchored, {StateDeduplicated, StateError}},
          {StateDeduplicated, {StatePosted, StateDone, StateError}},
          {StatePosted, {StateDone, StateError}},
      };
  return *kTable;
}

base::Status TransitionTo(ReviewState& state, const ReviewState& next) {
  // Repeating the current state succeeds before any lookup, so entering a step twice is not an
  // error.
  if (state == next) return base::Ok();
  const auto& table = validTransitions();
  auto it = table.find(state);
  // StateDone and StateError have no row, so any move out of them, other than to themselves, fails
  // here.
  if (it == table.end()) {
    return base::Fail(fmt::format("cannot transition from unknown state {}",
                                  base::Quote(state)));
  }
  for (const ReviewState& allowed : it->second) {
    if (allowed == next) {
      state = next;
      return base::Ok();
    }
  }
  return base::Fail(fmt::format("cannot transition from {} to {} (allowed: {})",
                                base::Quote(state), base::Quote(next),
                                base::FormatList(it->second)));
}

}  // namespace review
