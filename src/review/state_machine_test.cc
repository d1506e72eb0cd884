/*
 * Tests TransitionTo against a table of moves, checking both the state left behind and the exact
 * refusal text. It then walks the whole successful path from start to done one step at a time and
 * checks the size of the transition table.
 */
#include "review/state_machine.h"

#include <gtest/gtest.h>

namespace review {
namespace {

TEST(StateMachineTest, TransitionTo) {
  struct Case {
    ReviewState from;
    ReviewState next;
    ReviewState after;
    std::string error;  // empty when allowed
  };
  // These cases show that staying put is checked before the table is read: "done" to "done"
  // succeeds, but any other move out of "done" or "error", which have no entries, is refused as
  // coming from an unknown state. The last case shows that such a state is quoted with its newline
  // escaped.
  const std::vector<Case> cases = {
      {"start", "fetched_mr", "fetched_mr", ""},
      {"start", "start", "start", ""},
      {"done", "done", "done", ""},
      {"start", "error", "error", ""},
      {"deduplicated", "done", "done", ""},
      {"deduplicated", "posted", "posted", ""},
      {"posted", "done", "done", ""},
      {"start", "validated", "start",
       "cannot transition from \"start\" to \"validated\" (allowed: "
       "[fetched_mr error])"},
      {"deduplicated", "anchored", "deduplicated",
       "cannot transition from \"deduplicated\" to \"anchored\" (allowed: "
       "[posted done error])"},
      {"done", "error", "done",
       "cannot transition from unknown state \"done\""},
      {"error", "start", "error",
       "cannot transition from unknown state \"error\""},
      {"bogus\n", "start", "bogus\n",
       "cannot transition from unknown state \"bogus\\n\""},
  };
  for (const Case& c : cases) {
    ReviewState state = c.from;
    base::Status st = TransitionTo(state, c.next);
    EXPECT_EQ(state, c.after) << c.from << " -> " << c.next;
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.from << " -> " << c.next;
    } else {
      // ASSERT rather than EXPECT, so that st.error() is never read from a status that succeeded.
      ASSERT_FALSE(st.has_value()) << c.from << " -> " << c.next;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(StateMachineTest, TheSuccessfulPathIsAllowedStepByStep) {
  const std::vector<ReviewState> path = {
      "fetched_mr", "fetched_diffs", "fetched_comments", "built_line_map",
      "pi_started", "overview_sent", "files_analyzed",   "cross_file_analyzed",
      "validated",  "anchored",      "deduplicated",     "done"};
  ReviewState state = StateStart;
  for (const ReviewState& next : path) {
    ASSERT_TRUE(TransitionTo(state, next).has_value()) << next;
  }
  EXPECT_EQ(state, StateDone);
  // Thirteen entries are the fifteen states minus "done" and "error", which have none.
  EXPECT_EQ(validTransitions().size(), 13u);
}

}  // namespace
}  // namespace review
