// Throughput and peak heap of cutting a large pull request's raw diff into
// per-file texts.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/heap_tracker.h"
#include "forgejo/diff_split.h"

namespace {

// `files` files of equal size, each with git's header block and hunks of
// source-like lines; every hundredth file is a rename.
std::string MakeRawDiff(size_t target_bytes, int files) {
  std::string out;
  out.reserve(target_bytes + 4096);
  const size_t per_file = target_bytes / static_cast<size_t>(files);
  for (int f = 0; f < files; ++f) {
    const std::string name = "pkg/module" + std::to_string(f % 97) + "/file" +
                             std::to_string(f) + ".go";
    const std::string old_name = f % 100 == 0 ? "old/" + name : name;
    const size_t start = out.size();
    out += "diff --git a/" + old_name + " b/" + name + "\n";
    out += "index 83db48f..bae0ae5 100644\n--- a/" + old_name + "\n+++ b/" +
           name + "\n";
    int line = 1;
    while (out.size() - start < per_file) {
      out += "@@ -" + std::to_string(line) + ",7 +" + std::to_string(line) +
             ",7 @@ func handler() {\n";
      for (int i = 0; i < 8; ++i) {
        out += i == 3 ? '-' : (i == 4 ? '+' : ' ');
        out += "\treturn fmt.Errorf(\"step " + std::to_string(i) +
               " failed: %w\", err)\n";
      }
      line += 20;
    }
  }
  return out;
}

void BM_SplitRawDiff(benchmark::State& state) {
  std::string raw = MakeRawDiff(static_cast<size_t>(state.range(0)) << 20,
                                static_cast<int>(state.range(1)));
  raw.shrink_to_fit();
  const size_t base = bench::ResetHeapPeak();
  size_t entries = 0;
  for (auto _ : state) {
    auto split = forgejo::SplitRawDiff(raw);
    entries = split.size();
    benchmark::DoNotOptimize(split);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(raw.size()));
  // Peak counts the input too: it is what the caller holds while splitting.
  const double peak =
      static_cast<double>(bench::HeapPeak() - base + raw.size());
  state.counters["peak_heap_MiB"] = peak / (1 << 20);
  state.counters["peak_per_input_byte"] =
      peak / static_cast<double>(raw.size());
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_SplitRawDiff)->Args({100, 10000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
