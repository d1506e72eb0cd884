// The changed-line map: added lines per file keyed by new-side number. Pure
// function; thread-safe.
#ifndef ORVIK_DIFF_LINE_MAP_H_
#define ORVIK_DIFF_LINE_MAP_H_

#include <vector>

#include "diff/diff.h"

namespace diff {

// Keys files by NewPath, else OldPath (first non-blank, used untrimmed); files
// with neither are left out. Every keyed file gets an entry, even without
// added lines. A later line with the same number replaces an earlier one.
ChangedLineMap BuildChangedLineMap(const std::vector<FileDiff>& fileDiffs);

}  // namespace diff

#endif  // ORVIK_DIFF_LINE_MAP_H_
