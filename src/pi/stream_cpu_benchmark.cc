// What reading the agent's event stream costs this process: the CPU time
// (user + system, every thread of the process, from getrusage) spent while a
// child writes a 100 MB turn of growing message_update lines, as the real
// agent streams a long answer, and the client reads it through the phase
// wait. The cost of starting and stopping the child is measured on a turn of
// two lines and taken off. The child is `cat` of a prepared file, so its own
// work does not count. Prints MB/s of CPU time; the target is 1000 MB/s.
//
// Usage: pi_stream_cpu_benchmark [MEGABYTES] [RUNS]  (defaults 100 and 5)
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pi/rpc_client.h"

namespace {

using json = nlohmann::json;

// Writes the turn to `path`: start lines, message_update lines whose partial
// message (carried twice, as the agent does) grows by one token per line
// until `bytes` are written, one report and the turn's end. Returns the
// bytes written.
size_t WriteTurn(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  size_t total = 0;
  auto line = [&](const std::string& text) {
    out << text << '\n';
    total += text.size() + 1;
  };
  line(R"({"type":"response","command":"prompt","success":true})");
  line(R"({"type":"agent_start"})");
  line(R"({"type":"turn_start"})");
  std::string text;
  for (int i = 0; total < bytes; ++i) {
    std::string delta = " token" + std::to_string(i);
    text += delta;
    json partial = {
        {"role", "assistant"},
        {"content", json::array({{{"type", "text"}, {"text", text}}})},
        {"api", "openai-completions"},
        {"provider", "fakellm"},
        {"model", "fake-model"},
        {"stopReason", "stop"}};
    line(json({{"type", "message_update"},
               {"assistantMessageEvent",
                {{"type", "text_delta"},
                 {"contentIndex", 0},
                 {"delta", delta},
                 {"partial", partial}}},
               {"message", partial}})
             .dump());
  }
  line(json({{"type", "tool_execution_start"},
             {"toolCallId", "call_1"},
             {"toolName", "pr_report_phase_result"},
             {"args",
              {{"phase", "file_analysis"},
               {"findings", json::array({{{"title", "t"}}})}}}})
           .dump());
  line(R"({"type":"agent_end","messages":[]})");
  return total;
}

struct Usage {
  double cpu = 0;     // user + system seconds
  double sys = 0;     // of which system
  double faults = 0;  // minor page faults: fresh pages touched
};

Usage Now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  };
  return {secs(usage.ru_utime) + secs(usage.ru_stime), secs(usage.ru_stime),
          static_cast<double>(usage.ru_minflt)};
}

struct Run {
  double cpu = 0;
  double sys = 0;
  double faults = 0;
  double wall = 0;
};

// One Start, wait and Stop over `path`, with its CPU and wall time.
Run ReadOnce(const std::string& path) {
  pi::Config cfg;
  cfg.BinaryPath = "cat";
  cfg.Args = {path};
  pi::RPCClient client(cfg);
  base::Context bg = base::Context::Background();
  Usage before = Now();
  auto wall0 = std::chrono::steady_clock::now();
  if (!client.Start(bg)) {
    fmt::print(stderr, "cannot start cat\n");
    std::exit(1);
  }
  auto result =
      client.WaitForPhaseResultWithProgress(bg, std::chrono::seconds(20), {});
  if (!result || result->Findings.size() != 1) {
    fmt::print(stderr, "the turn was not read: {}\n",
               result ? "no finding" : result.error().message());
    std::exit(1);
  }
  (void)client.Stop(bg);
  Run run;
  run.wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0)
          .count();
  Usage after = Now();
  run.cpu = after.cpu - before.cpu;
  run.sys = after.sys - before.sys;
  run.faults = after.faults - before.faults;
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (megabytes == 0 || runs <= 0) {
    fmt::print(stderr, "usage: {} [MEGABYTES] [RUNS]\n", argv[0]);
    return 2;
  }
  std::string dir = std::filesystem::temp_directory_path() /
                    ("orvik-stream-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string big = dir + "/turn.jsonl";
  std::string small = dir + "/empty.jsonl";
  size_t bytes = WriteTurn(big, megabytes * 1000 * 1000);
  WriteTurn(small, 0);

  // A first pass warms the page cache and the allocator as a long review
  // would have.
  ReadOnce(big);
  std::vector<double> cpu, sys, wall, faults, base_cpu;
  for (int i = 0; i < runs; ++i) {
    base_cpu.push_back(ReadOnce(small).cpu);
    Run r = ReadOnce(big);
    cpu.push_back(r.cpu);
    sys.push_back(r.sys);
    wall.push_back(r.wall);
    faults.push_back(r.faults);
  }
  std::filesystem::remove_all(dir);

  double startup = Median(base_cpu);
  double spent = std::max(Median(cpu) - startup, 1e-6);
  double rate = static_cast<double>(bytes) / spent / 1e6;
  fmt::print(
      "stream {:.1f} MB, {} runs (medians): process CPU {:.3f} s (system "
      "{:.3f} s), start and stop {:.3f} s, reading {:.3f} s, wall {:.3f} s, "
      "{:.0f} page faults\n",
      bytes / 1e6, runs, Median(cpu), Median(sys), startup, spent, Median(wall),
      Median(faults));
  fmt::print("reading rate {:.0f} MB/s of CPU time (target 1000): {}\n", rate,
             rate >= 1000 ? "met" : "NOT met");
  return 0;
}
