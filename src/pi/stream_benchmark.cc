// Throughput of the agent's event stream: a generated 26 MB turn of
// message_update lines that carry the growing partial message twice, as the
// real agent prints them, read from a child process through the client and
// the phase-result wait; against a plain full decode of every line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pi/event_scan.h"
#include "pi/rpc_client.h"

namespace {

using json = nlohmann::json;

// Builds the turn in memory: three start lines, message_update lines until at least 26,000,000
// bytes (newlines included) are made, one phase-result report and agent_end. Each update carries
// the whole text so far twice, under partial and message, so lines grow by one token each and
// later lines are far longer than early ones.
std::vector<std::string> MakeTurn() {
  std::vector<std::string> lines;
  lines.push_back(R"({"type":"response","command":"prompt","success":true})");
  lines.push_back(R"({"type":"agent_start"})");
  lines.push_back(R"({"type":"turn_start"})");
  std::string text;
  size_t total = 0;
  for (int i = 0; total < 26'000'000; ++i) {
    std::string delta = " token" + std::to_string(i);
    text += delta;
    json partial = {
        {"role", "assistant"},
        {"content", json::array({{{"type", "text"}, {"text", text}}})},
        {"api", "openai-completions"},
        {"stopReason", "stop"}};
    json line = {{"type", "message_update"},
                 {"assistantMessageEvent",
                  {{"type", "text_delta"},
                   {"contentIndex", 0},
                   {"delta", delta},
                   {"partial", partial}}},
                 {"message", partial}};
    lines.push_back(line.dump());
    total += lines.back().size() + 1;
  }
  json args = {{"phase", "file_analysis"},
               {"findings", json::array({{{"title", "t"}}})}};
  lines.push_back(json({{"type", "tool_execution_start"},
                        {"toolCallId", "call_1"},
                        {"toolName", "pr_report_phase_result"},
                        {"args", args}})
                      .dump());
  lines.push_back(R"({"type":"agent_end","messages":[]})");
  return lines;
}

// The turn is built once, on first use, and shared by every benchmark.
const std::vector<std::string>& Turn() {
  static const std::vector<std::string> turn = MakeTurn();
  return turn;
}

// Counts each line plus its newline, matching the bytes written to the file.
size_t TurnBytes() {
  size_t n = 0;
  for (const std::string& l : Turn()) n += l.size() + 1;
  return n;
}

// Has cat replay a file of the turn as the child, and times Start, the phase wait and Stop on each
// iteration. With empty_turn only the last two lines, the report and agent_end, are written, which
// measures the fixed cost of starting and stopping.
void ClientWaitOverChild(benchmark::State& state, bool empty_turn) {
  std::string path = std::filesystem::temp_directory_path() /
                     ("orvik-pi-turn-" + std::to_string(::getpid()) + ".jsonl");
  {
    std::ofstream out(path, std::ios::binary);
    const auto& turn = Turn();
    // turn.size() - 2 skips everything before the report and agent_end.
    for (size_t i = empty_turn ? turn.size() - 2 : 0; i < turn.size(); ++i)
      out << turn[i] << '\n';
  }
  pi::Config cfg;
  cfg.BinaryPath = "cat";
  cfg.Args = {path};
  pi::RPCClient client(cfg);
  auto bg = base::Context::Background();
  for (auto _ : state) {
    if (!client.Start(bg)) state.SkipWithError("start");
    auto result = client.WaitForPhaseResultWithProgress(
        bg, std::chrono::seconds(20), nullptr);
    // A missing result or a wrong finding count marks the run failed, not merely slow.
    if (!result || result->Findings.size() != 1)
      state.SkipWithError("no result");
    (void)client.Stop(bg);
  }
  std::filesystem::remove(path);
  // No byte rate for the near-empty turn, so its figure stays a pure time cost.
  if (!empty_turn)
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * TurnBytes()));
}
void BM_ClientWaitOverChild(benchmark::State& state) {
  ClientWaitOverChild(state, false);
}
// Process CPU time includes the client's reader and other threads but not cat, which is a separate
// process.
BENCHMARK(BM_ClientWaitOverChild)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// A turn of one tool call and its end: the cost of starting and stopping
// the child, to be taken off the figure above.
void BM_ClientStartStopOnly(benchmark::State& state) {
  ClientWaitOverChild(state, true);
}
BENCHMARK(BM_ClientStartStopOnly)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_QuickScanEveryLine(benchmark::State& state) {
  // Gives each copy kLinePadding spare bytes of capacity past its end, as the client's reader
  // gives every line it keeps; assigning to the reserved string keeps that capacity.
  std::vector<std::string> padded;
  for (const std::string& l : Turn()) {
    std::string s;
    s.reserve(l.size() + pi::kLinePadding);
    s = l;
    padded.push_back(std::move(s));
  }
  for (auto _ : state) {
    for (const std::string& l : padded)
      benchmark::DoNotOptimize(pi::ScanLine(l));
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * TurnBytes()));
}
BENCHMARK(BM_QuickScanEveryLine)->Unit(benchmark::kMillisecond);

// The comparison point: a full nlohmann::json parse of every line of the same turn.
void BM_FullDecodeEveryLine(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& l : Turn())
      benchmark::DoNotOptimize(json::parse(l));
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * TurnBytes()));
}
BENCHMARK(BM_FullDecodeEveryLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
