#include "scope/budget.h"

#include <gtest/gtest.h>

#include <string>

namespace scope {
namespace {

// Only hunk lines count: a removed line that reads like a header is still a
// change, and git's headers between files are not.
TEST(BudgetTest, ChangedLinesCountsHunkLinesOnly) {
  struct Case {
    std::string diff;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"@@ -1,2 +1,2 @@\n-a\n+b\n c\n", 2},
      {"diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n"
       "@@ -1 +1 @@\n-old\n+new\n\\ No newline at end of file\n",
       2},
      // Removed lines "-- x" and "++ y" read as "--- x" and "+++ y".
      {"@@ -1,3 +1,2 @@\n--- x\n+++ y\n\n-z\n", 3},
      // A second file's headers after the first one's hunk.
      {"@@ -0,0 +1 @@\n+a\ndiff --git a/y b/y\n--- a/y\n+++ b/y\n"
       "@@ -1 +0,0 @@\n-b",
       2},
  };
  for (const Case& c : cases) EXPECT_EQ(ChangedLines(c.diff), c.want) << c.diff;
}

TEST(BudgetTest, LargestFirstBreaksTiesByOrder) {
  using Flags = std::vector<bool>;
  EXPECT_EQ(LargestFirst({3, 9, 5}, 2), (Flags{false, true, true}));
  EXPECT_EQ(LargestFirst({3, 9, 5}, 3), (Flags{true, true, true}));
  EXPECT_EQ(LargestFirst({4, 4, 4, 7}, 2), (Flags{true, false, false, true}));
  EXPECT_EQ(LargestFirst({1, 2}, 0), (Flags{false, false}));
  EXPECT_EQ(LargestFirst({}, 1), Flags{});
}

}  // namespace
}  // namespace scope
