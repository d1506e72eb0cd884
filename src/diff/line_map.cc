#include "diff/line_map.h"

#include "base/text.h"

namespace diff {

ChangedLineMap BuildChangedLineMap(const std::vector<FileDiff>& fileDiffs) {
  ChangedLineMap map;
  for (const FileDiff& file : fileDiffs) {
    const std::string* key = nullptr;
    if (!base::TrimSpace(file.NewPath).empty()) {
      key = &file.NewPath;
    } else if (!base::TrimSpace(file.OldPath).empty()) {
      key = &file.OldPath;
    } else {
      continue;
    }
    auto& lines = map[*key];
    for (const DiffLine& line : file.Lines) {
      if (line.Kind != DiffLineKind::kAdded || !line.NewLine) continue;
      // Added lines mostly arrive in ascending order: appending at the end
      // keeps the common case constant time.
      if (lines.empty() || lines.rbegin()->first < *line.NewLine) {
        lines.emplace_hint(lines.end(), *line.NewLine, line);
        continue;
      }
      auto it = lines.lower_bound(*line.NewLine);
      if (it != lines.end() && it->first == *line.NewLine) {
        it->second = line;
      } else {
        lines.emplace_hint(it, *line.NewLine, line);
      }
    }
  }
  return map;
}

}  // namespace diff
