// libFuzzer target: any bytes as one file's diff. Parsing must never crash,
// and whatever it accepts must keep the numbering invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diff/line_map.h"
#include "diff/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto files = diff::Parse({diff::RawDiff{"f", "", "f", std::string(text)}});
  if (!files) return 0;
  const auto& lines = files->at(0).Lines;
  for (size_t i = 1; i < lines.size(); ++i) {
    const diff::DiffLine& a = lines[i - 1];
    const diff::DiffLine& b = lines[i];
    if (b.HunkIndex < a.HunkIndex || b.HunkIndex > a.HunkIndex + 1000000) {
      std::abort();
    }
    if (b.HunkIndex != a.HunkIndex) continue;
    // Within a hunk each side's number moves by exactly one per line on
    // that side.
    auto next = [](int64_t v) {
      return static_cast<int64_t>(static_cast<uint64_t>(v) + 1);
    };
    if (a.NewLine && b.NewLine && *b.NewLine != next(*a.NewLine)) std::abort();
    if (a.OldLine && b.OldLine && *b.OldLine != next(*a.OldLine)) std::abort();
  }
  for (const diff::DiffLine& l : lines) {
    if (l.Kind == diff::DiffLineKind::kAdded && (l.OldLine || !l.NewLine)) {
      std::abort();
    }
    if (l.Kind == diff::DiffLineKind::kDeleted && (!l.OldLine || l.NewLine)) {
      std::abort();
    }
  }
  diff::ChangedLineMap map = diff::BuildChangedLineMap(*files);
  if (map.size() != 1) std::abort();
  return 0;
}
