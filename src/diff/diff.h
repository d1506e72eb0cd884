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
#include "diff/shared_text.h"

namespace diff {

enum class DiffLineKind : uint8_t { kAdded, kDeleted, kContext };

// "added", "deleted" or "context".
std::string_view ToString(DiffLineKind kind);

// Parsed lines share their file's path and their file's diff text (see
// shared_text.h), so a line record stays small; each is still a value.
struct DiffLine {
  SharedString FilePath;
  std::optional<int64_t> OldLine;  // context and deleted lines
  std::optional<int64_t> NewLine;  // context and added lines
  SharedText Text;                 // without the prefix byte and line feed
  DiffLineKind Kind = DiffLineKind::kContext;
  // Zero-based within the file. 32 bits keep the record at 64 bytes; the
  // parser refuses a diff with more hunks.
  int32_t HunkIndex = 0;

  bool operator==(const DiffLine&) const = default;
};
static_assert(sizeof(DiffLine) <= 64, "a large diff has millions of lines");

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

// The added lines of one file by new-side number: a vector sorted by
// NewLine, one line per number.
class AddedLines {
 public:
  using const_iterator = std::vector<DiffLine>::const_iterator;

  AddedLines() = default;
  // Every line must have a NewLine. Of several lines with the same number
  // the last one stays.
  explicit AddedLines(std::vector<DiffLine> lines);

  bool empty() const { return lines_.empty(); }
  size_t size() const { return lines_.size(); }
  const_iterator begin() const { return lines_.begin(); }
  const_iterator end() const { return lines_.end(); }

  // The line numbered `newLine`, or nullptr.
  const DiffLine* find(int64_t newLine) const;
  bool contains(int64_t newLine) const { return find(newLine) != nullptr; }
  // Like std::map::at: throws std::out_of_range for a missing number.
  const DiffLine& at(int64_t newLine) const;

  bool operator==(const AddedLines&) const = default;

 private:
  std::vector<DiffLine> lines_;
};

// File path -> its added lines. Ordered so that every walk over it is
// deterministic.
using ChangedLineMap = std::map<std::string, AddedLines>;

}  // namespace diff

#endif  // ORVIK_DIFF_DIFF_H_
