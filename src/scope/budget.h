// How much of a change one review takes on: at most so many files, the ones
// with the most changed lines first, and no file whose diff is larger than
// a prompt should carry. What the budget leaves out is listed like any other
// file the review does not cover.
//
// Pure functions; thread-safe.
#ifndef ORVIK_SCOPE_BUDGET_H_
#define ORVIK_SCOPE_BUDGET_H_

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

namespace scope {

// The reasons, as the report shows them.
inline constexpr std::string_view kFileBudget = "file budget";
inline constexpr std::string_view kOverFileBytes = "over review.max_file_bytes";

struct Budget {
  // review.max_files: the most files the agent analyses.
  size_t MaxFiles = std::numeric_limits<size_t>::max();
  // review.max_file_bytes: a file whose diff is larger is not analysed.
  size_t MaxFileBytes = std::numeric_limits<size_t>::max();
};

// Lines added plus lines removed in the hunks of a unified diff; git's
// header lines ("--- a/x", "+++ b/x") do not count.
size_t ChangedLines(std::string_view diff);

// Which of the candidates (`changed` lines each, in the change's order) fit
// in `limit` files: the ones with the most changed lines, the earlier one
// first among equals. One flag per candidate.
std::vector<bool> LargestFirst(const std::vector<size_t>& changed,
                               size_t limit);

}  // namespace scope

#endif  // ORVIK_SCOPE_BUDGET_H_
