// The diff model: one file's unified diff parsed into typed, numbered lines,
// and the map of added lines by their new-side number that findings are placed
// on. Pure functions over values; thread-safe.
#ifndef ORVIK_DIFF_DIFF_H_
#define ORVIK_DIFF_DIFF_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace diff {

enum class DiffLineKind : uint8_t { kAdded, kDeleted, kContext };

// "added", "deleted" or "context".
std::string_view ToString(DiffLineKind kind);

struct DiffLine {
  std::string FilePath;
  std::optional<int64_t> OldLine;  // context and deleted lines
  std::optional<int64_t> NewLine;  // context and added lines
  std::string Text;                // without the prefix byte and line feed
  DiffLineKind Kind = DiffLineKind::kContext;
  int64_t HunkIndex = 0;  // zero-based within the file

  bool operator==(const DiffLine&) const = default;
};

struct FileDiff {
  std::string OldPath;
  std::string NewPath;
  std::vector<DiffLine> Lines;  // in diff order
};

// One file's unparsed diff, with or without its "diff --git" header block.
struct RawDiff {
  std::string FilePath;
  std::string OldPath;
  std::string NewPath;
  std::string Diff;
};

// File path -> new-side line number -> the added line. Ordered maps so that
// every walk over it is deterministic.
using ChangedLineMap = std::map<std::string, std::map<int64_t, DiffLine>>;

}  // namespace diff

#endif  // ORVIK_DIFF_DIFF_H_
