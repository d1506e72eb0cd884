// fake_model_server: the scripted local model of the demo as a program.
// It binds 127.0.0.1 on a free port, writes a Pi agent folder pointing at
// itself, writes the port to --port-file once it listens, and serves until
// SIGTERM/SIGINT, until it has been idle for --idle-timeout seconds, or (with
// --watch-stdin) until its standard input ends, so a forgotten server never
// lingers.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fakes/fake_model.h"
#include "fakes/fake_server_main.h"

namespace {

int Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --agent-dir DIR [--extension FILE] [--answers FILE] "
               "[--port-file FILE] [--idle-timeout SECONDS] [--watch-stdin]\n"
               "  --answers: canned findings for known files (JSON, see "
               "demo/model-answers.json)\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent_dir, extension, port_file, answers;
  long idle_timeout = 300;
  bool watch_stdin = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--watch-stdin") {
      watch_stdin = true;
      continue;
    }
    if (i + 1 >= argc) return Usage(argv[0]);
    const char* value = argv[++i];
    if (arg == "--agent-dir") {
      agent_dir = value;
    } else if (arg == "--extension") {
      extension = value;
    } else if (arg == "--answers") {
      answers = value;
    } else if (arg == "--port-file") {
      port_file = value;
    } else if (arg == "--idle-timeout") {
      char* end = nullptr;
      idle_timeout = std::strtol(value, &end, 10);
      if (*end != '\0' || idle_timeout <= 0) return Usage(argv[0]);
    } else {
      return Usage(argv[0]);
    }
  }
  if (agent_dir.empty()) return Usage(argv[0]);

  fakes::ModelScript script = fakes::ReviewScript;
  if (!answers.empty()) {
    auto canned = fakes::LoadCannedFindings(answers);
    if (!canned) {
      std::fprintf(stderr, "fake_model_server: %s\n",
                   canned.error().message().c_str());
      return 1;
    }
    script = fakes::CannedReviewScript(std::move(*canned));
  }

  sigset_t stop_signals = fakes::BlockStopSignals();

  fakes::FakeModelServer server(std::move(script));
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "fake_model_server: %s\n",
                 st.error().message().c_str());
    return 1;
  }
  fakes::AgentFolder folder;
  folder.dir = agent_dir;
  folder.base_url = server.BaseURL();
  folder.extension_source = extension;
  if (auto st = fakes::WriteAgentFolder(folder); !st) {
    std::fprintf(stderr, "fake_model_server: %s\n",
                 st.error().message().c_str());
    return 1;
  }
  if (!port_file.empty()) {
    // Written under another name and renamed, so a reader never sees half.
    std::string tmp = port_file + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << server.port() << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(tmp, port_file, ec);
    if (ec) {
      std::fprintf(stderr, "fake_model_server: write %s: %s\n",
                   port_file.c_str(), ec.message().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "fake_model_server: listening on %s\n",
               server.BaseURL().c_str());

  if (watch_stdin) fakes::StopWhenStdinEnds();

  const auto idle = std::chrono::seconds(idle_timeout);
  for (;;) {
    timespec tick{1, 0};
    int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (std::chrono::steady_clock::now() - server.LastActivity() > idle) {
      std::fprintf(stderr, "fake_model_server: idle for %lds, stopping\n",
                   idle_timeout);
      break;
    }
  }
  server.Stop();
  return 0;
}
