#include "diff/line_map.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "base/text.h"
#include "diff/prefault.h"

namespace diff {

AddedLines::AddedLines(std::vector<DiffLine> lines) : lines_(std::move(lines)) {
  auto before = [](const DiffLine& a, const DiffLine& b) {
    return *a.NewLine < *b.NewLine;
  };
  // Hunks arrive in order, so the lines are almost always sorted already.
  bool strictly_ascending = true;
  for (size_t i = 1; i < lines_.size() && strictly_ascending; ++i) {
    strictly_ascending = before(lines_[i - 1], lines_[i]);
  }
  if (strictly_ascending) return;
  // Sort positions rather than the lines (std::stable_sort's scratch buffer
  // is deprecated in this libstdc++ and clang rejects it); the position
  // breaks ties, so of equal numbers the last in input order is last.
  std::vector<size_t> order(lines_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (*lines_[a].NewLine != *lines_[b].NewLine) {
      return *lines_[a].NewLine < *lines_[b].NewLine;
    }
    return a < b;
  });
  std::vector<DiffLine> sorted;
  sorted.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // Of equal numbers the last in input order wins.
    if (i + 1 < order.size() &&
        *lines_[order[i + 1]].NewLine == *lines_[order[i]].NewLine) {
      continue;
    }
    sorted.push_back(std::move(lines_[order[i]]));
  }
  lines_ = std::move(sorted);
}

const DiffLine* AddedLines::find(int64_t newLine) const {
  auto it = std::lower_bound(
      lines_.begin(), lines_.end(), newLine,
      [](const DiffLine& l, int64_t n) { return *l.NewLine < n; });
  if (it == lines_.end() || *it->NewLine != newLine) return nullptr;
  return &*it;
}

const DiffLine& AddedLines::at(int64_t newLine) const {
  const DiffLine* line = find(newLine);
  if (line == nullptr) throw std::out_of_range("AddedLines::at");
  return *line;
}

ChangedLineMap BuildChangedLineMap(const std::vector<FileDiff>& fileDiffs) {
  // Files by key first: several diffs of one path share an entry, and each
  // entry's vector is sized once.
  std::map<std::string_view, std::vector<const FileDiff*>> by_key;
  for (const FileDiff& file : fileDiffs) {
    if (!base::TrimSpace(file.NewPath).empty()) {
      by_key[file.NewPath].push_back(&file);
    } else if (!base::TrimSpace(file.OldPath).empty()) {
      by_key[file.OldPath].push_back(&file);
    }
  }
  auto is_added = [](const DiffLine& line) {
    return line.Kind == DiffLineKind::kAdded && line.NewLine.has_value();
  };
  ChangedLineMap map;
  for (const auto& [key, files] : by_key) {
    size_t count = 0;
    for (const FileDiff* file : files) {
      count += static_cast<size_t>(
          std::count_if(file->Lines.begin(), file->Lines.end(), is_added));
    }
    std::vector<DiffLine> added;
    added.reserve(count);
    PrefaultForWrite(added.data(), count * sizeof(DiffLine));
    for (const FileDiff* file : files) {
      for (const DiffLine& line : file->Lines) {
        if (is_added(line)) added.push_back(line);
      }
    }
    map.emplace_hint(map.end(), std::string(key), AddedLines(std::move(added)));
  }
  return map;
}

}  // namespace diff
