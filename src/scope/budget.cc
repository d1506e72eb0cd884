#include "scope/budget.h"

#include <algorithm>
#include <numeric>

namespace scope {

size_t ChangedLines(std::string_view diff) {
  size_t changed = 0;
  bool in_hunk = false;
  while (!diff.empty()) {
    const size_t end = diff.find('\n');
    const std::string_view line = diff.substr(0, end);
    diff.remove_prefix(end == std::string_view::npos ? diff.size() : end + 1);
    if (line.starts_with("@@")) {
      in_hunk = true;
    } else if (in_hunk && (line.starts_with('+') || line.starts_with('-'))) {
      ++changed;
    } else if (!line.starts_with(' ') && !line.starts_with('\\') &&
               !line.empty()) {
      // Header lines between files or hunks: "diff --git", "index", ...
      in_hunk = false;
    }
  }
  return changed;
}

std::vector<bool> LargestFirst(const std::vector<size_t>& changed,
                               size_t limit) {
  std::vector<bool> keep(changed.size(), true);
  if (changed.size() <= limit) return keep;
  std::vector<size_t> order(changed.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // The index decides between equals, so the order is total and a plain
  // sort gives the same answer every time.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (changed[a] != changed[b]) return changed[a] > changed[b];
    return a < b;
  });
  for (size_t k = limit; k < order.size(); ++k) keep[order[k]] = false;
  return keep;
}

}  // namespace scope
