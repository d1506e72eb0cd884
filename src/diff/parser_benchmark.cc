// Throughput and peak heap of parsing one large file diff and building its
// changed-line map.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "bench/heap_tracker.h"
#include "diff/line_map.h"
#include "diff/parser.h"

namespace {

// Hunks of 24 lines (context, deletions and additions) of source-like text.
std::string MakeDiff(size_t target_bytes) {
  std::string out =
      "diff --git a/src/server/handler.go b/src/server/handler.go\n"
      "index 1111111..2222222 100644\n"
      "--- a/src/server/handler.go\n+++ b/src/server/handler.go\n";
  out.reserve(target_bytes + 4096);
  int64_t old_line = 1, new_line = 1;
  while (out.size() < target_bytes) {
    out += "@@ -" + std::to_string(old_line) + ",20 +" +
           std::to_string(new_line) +
           ",20 @@ func handle(w http.ResponseWriter) {\n";
    for (int i = 0; i < 24; ++i) {
      char kind = i % 6 == 2 ? '-' : (i % 6 == 3 ? '+' : ' ');
      out += kind;
      out += "\tif err := process(ctx, request" + std::to_string(i) +
             "); err != nil { return err }\n";
    }
    old_line += 40;
    new_line += 40;
  }
  return out;
}

// Page faults of this process so far: on this kind of VM each first touch
// of a page costs about 10 us, so they explain most of the time.
int64_t MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The engine's path: the batch is handed over, so the lines point into the
// diff text moved out of it. The input copy is made outside the timed part
// but counted in the peak, since the model keeps it.
void BM_ParseAndMap(benchmark::State& state) {
  const std::string text = MakeDiff(static_cast<size_t>(state.range(0)) << 20);
  size_t peak = 0;
  size_t lines = 0;
  int64_t faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A review parses once, in a fresh process: hand the memory of the last
    // round back so that this round pays for fresh pages as a real run does.
    malloc_trim(0);
    const size_t base = bench::ResetHeapPeak();
    std::vector<diff::RawDiff> raw;
    raw.push_back(diff::RawDiff{"src/server/handler.go", "",
                                "src/server/handler.go", text});
    const int64_t faults_before = MinorFaults();
    state.ResumeTiming();
    {
      auto files = diff::Parse(std::move(raw));
      if (!files) state.SkipWithError(files.error().message().c_str());
      diff::ChangedLineMap map = diff::BuildChangedLineMap(*files);
      lines = files->at(0).Lines.size();
      benchmark::DoNotOptimize(map);
      peak = bench::HeapPeak() - base;
    }
    faults = MinorFaults() - faults_before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_per_input_byte"] =
      static_cast<double>(peak) / static_cast<double>(text.size());
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["minor_faults"] = static_cast<double>(faults);
}
BENCHMARK(BM_ParseAndMap)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  const std::string text = MakeDiff(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
    auto lines = diff::ParseUnifiedDiff("src/server/handler.go", text);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseOnly)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
