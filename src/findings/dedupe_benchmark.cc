// Deduplication at its worst: every finding on the same file with the same
// severity and distinct titles, so each title is compared with every earlier
// one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "findings/dedupe.h"

namespace {

// Builds n findings with one file, severity and category, each titled with seven words drawn from
// the list plus " #i". The near text "line_i()" gives every finding its own fingerprint, so exact
// matching never drops one and each title goes through the pairwise similarity loop.
std::vector<findings::Finding> WorstCase(int n) {
  static const char* const kWords[] = {
      "unchecked", "error",   "handling", "in",       "request", "parser",
      "missing",   "bounds",  "check",    "on",       "buffer",  "index",
      "race",      "between", "cache",    "refresh",  "and",     "eviction",
      "sql",       "query",   "built",    "from",     "user",    "input",
      "token",     "leaked",  "to",       "log",      "output",  "retry",
      "loop",      "without", "backoff",  "deadline", "ignored", "goroutine"};
  // A fixed seed makes the input the same on every run and for every argument.
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  std::vector<findings::Finding> out;
  for (int i = 0; i < n; ++i) {
    findings::Finding f;
    f.Severity = "high";
    f.Category = "correctness";
    f.FilePath = "src/server/handler.cc";
    for (int w = 0; w < 7; ++w) {
      if (w) f.Title += ' ';
      f.Title += kWords[word(rng)];
    }
    f.Title += " #" + std::to_string(i);
    f.Anchor.NearText = "line_" + std::to_string(i) + "()";
    f.Status = findings::kStatusValidated;
    out.push_back(std::move(f));
  }
  return out;
}

void BM_DeduplicateWorstCase(benchmark::State& state) {
  const auto input = WorstCase(static_cast<int>(state.range(0)));
  std::vector<scm::Comment> comments;
  // Fifty bodies that hold none of the generated titles, so each finding still standing scans them
  // all without a hit.
  for (int i = 0; i < 50; ++i) {
    comments.push_back({i,
                        "### High: an earlier comment number " +
                            std::to_string(i) + "\n\n**Issue:** text",
                        "bot"});
  }
  size_t kept = 0;
  for (auto _ : state) {
    // The copy is kept out of the timing; Deduplicate rewrites Status and InvalidReason in place,
    // so each iteration needs a fresh list.
    state.PauseTiming();
    auto list = input;
    state.ResumeTiming();
    kept = findings::Deduplicate(list, comments).size();
    benchmark::DoNotOptimize(kept);
  }
  // Reports the kept count of the last iteration.
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_DeduplicateWorstCase)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

// Every title is a reordering of the same words: equal byte counts defeat
// the cheap bound, so every pair gets the full comparison.
void BM_DeduplicateSameLetters(benchmark::State& state) {
  std::vector<std::string> words = {"unchecked", "error", "in",    "request",
                                    "parser",    "leaks", "token", "buffer"};
  std::mt19937 rng(7);
  std::vector<findings::Finding> input;
  for (int i = 0; i < state.range(0); ++i) {
    std::shuffle(words.begin(), words.end(), rng);
    findings::Finding f;
    f.Severity = "high";
    f.Category = "correctness";
    f.FilePath = "src/server/handler.cc";
    // Every title joins the same eight words with single spaces, so all titles have identical byte
    // counts.
    for (const auto& w : words) f.Title += (f.Title.empty() ? "" : " ") + w;
    // Distinct near text keeps fingerprints apart even when a shuffle repeats an earlier order.
    f.Anchor.NearText = std::to_string(i);
    input.push_back(std::move(f));
  }
  size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto list = input;
    state.ResumeTiming();
    // With no comments, only the fingerprint and similarity passes are measured.
    kept = findings::Deduplicate(list, {}).size();
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_DeduplicateSameLetters)->Arg(1000)->Unit(benchmark::kMillisecond);

// Each call builds the prepared form of b anew, so the preparation cost is included.
void BM_JaroWinkler(benchmark::State& state) {
  const std::string a = "unchecked error handling in request parser";
  const std::string b = "unchecked errors handled in the request parsers";
  for (auto _ : state) benchmark::DoNotOptimize(findings::jaroWinkler(a, b));
}
BENCHMARK(BM_JaroWinkler);

}  // namespace

BENCHMARK_MAIN();
