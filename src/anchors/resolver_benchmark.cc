// ResolveAll over a large review: 1,000 file diffs of 200 lines and 200
// findings whose hints hit single, ambiguous, context-only and missing
// lines.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "anchors/resolver.h"

namespace {

// Each file has one hunk per 40 lines and repeats a four-line pattern of two context lines, one
// added line and one deleted line, so added lines sit at indexes 2, 6, 10 and so on. Context lines
// advance both counters, added lines only the new one and deleted lines only the old one.
std::vector<diff::FileDiff> MakeDiffs(int files, int lines_per_file) {
  std::vector<diff::FileDiff> out;
  out.reserve(files);
  for (int f = 0; f < files; ++f) {
    diff::FileDiff fd;
    fd.OldPath = fd.NewPath = "src/module_" + std::to_string(f) + "/file.cc";
    int64_t old_line = 1, new_line = 1;
    for (int i = 0; i < lines_per_file; ++i) {
      diff::DiffLine l;
      l.FilePath = fd.NewPath;
      l.HunkIndex = i / 40;
      l.Text = "  auto value_" + std::to_string(i) + " = Compute(input, " +
               std::to_string(i % 7) + ");  // step";
      switch (i % 4) {
        case 0:
        case 1:
          l.Kind = diff::DiffLineKind::kContext;
          l.OldLine = old_line++;
          l.NewLine = new_line++;
          break;
        case 2:
          l.Kind = diff::DiffLineKind::kAdded;
          l.NewLine = new_line++;
          break;
        default:
          l.Kind = diff::DiffLineKind::kDeleted;
          l.OldLine = old_line++;
      }
      fd.Lines.push_back(std::move(l));
    }
    out.push_back(std::move(fd));
  }
  return out;
}

// Findings cycle through four hint shapes, and (i * 37) % files spreads them over the files.
std::vector<findings::Finding> MakeFindings(int n, int files) {
  std::vector<findings::Finding> out;
  for (int i = 0; i < n; ++i) {
    findings::Finding f;
    f.FilePath = "src/module_" + std::to_string((i * 37) % files) + "/file.cc";
    switch (i % 4) {
      case 0:  // one added line
        // An index of the form 4k + 2 is always an added line. The trailing " =" keeps "value_2"
        // from also matching "value_20".
        f.Anchor.NearText = "value_" + std::to_string(4 * (i % 50) + 2) + " =";
        break;
      case 1:  // many added lines, a symbol decides
        f.Anchor.NearText = "Compute(input, 3)";
        f.Anchor.Symbol = "value_101";
        break;
      case 2:  // context only
        // A multiple of four is always a context line, so the nearest added line of its hunk is
        // taken.
        f.Anchor.NearText = "value_" + std::to_string(4 * (i % 50)) + " =";
        break;
      default:  // nothing, then the fallback
        f.Anchor.NearText = "not in this diff";
        f.Anchor.FallbackNearText = "VALUE_98 =";
    }
    out.push_back(std::move(f));
  }
  return out;
}

void BM_ResolveAll(benchmark::State& state) {
  const auto diffs = MakeDiffs(1000, 200);
  auto list = MakeFindings(200, 1000);
  // ResolveAll overwrites Resolved in place, so the same list serves every iteration.
  // DoNotOptimize on the data pointer keeps the call from being discarded.
  for (auto _ : state) {
    benchmark::DoNotOptimize(anchors::ResolveAll(list, diffs).data());
  }
}
BENCHMARK(BM_ResolveAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
