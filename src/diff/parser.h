// Unified-diff parsing of single files and of batches of raw diffs. Pure
// functions; thread-safe.
#ifndef ORVIK_DIFF_PARSER_H_
#define ORVIK_DIFF_PARSER_H_

#include <string_view>
#include <vector>

#include "base/error.h"
#include "diff/diff.h"

namespace re2 {
class RE2;
}

namespace diff {

// The lines of one file's diff. Everything before the first hunk header is
// ignored; lines inside a hunk with an unknown first byte, empty lines and
// "\ No newline at end of file" markers are skipped without moving the
// counters. Fails on a malformed hunk header or an out-of-range start line.
base::Result<std::vector<DiffLine>> ParseUnifiedDiff(std::string_view filePath,
                                                     std::string_view diffText);

// One FileDiff per RawDiff, in order; the first failing file fails the batch.
// A batch handed over as an rvalue gives up its diff texts: the lines then
// point into them instead of into copies.
base::Result<std::vector<FileDiff>> Parse(const std::vector<RawDiff>& rawDiffs);
base::Result<std::vector<FileDiff>> Parse(std::vector<RawDiff>&& rawDiffs);

// A batch parsed file by file, so that one broken diff costs only its own
// file.
struct ParsedDiffs {
  // Every file that parsed, in input order.
  std::vector<FileDiff> Files;
  // One "parse diff for %q: ..." error per file left out, in input order.
  std::vector<base::Error> Errors;
};
ParsedDiffs ParseEach(const std::vector<RawDiff>& rawDiffs);
ParsedDiffs ParseEach(std::vector<RawDiff>&& rawDiffs);

// "^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@", compiled once.
const re2::RE2& hunkHeaderPattern();

}  // namespace diff

#endif  // ORVIK_DIFF_PARSER_H_
