// fake_forgejo_server: serves one sample pull request over a fake Forgejo
// REST API on 127.0.0.1 for demos and end-to-end tests. Prints the port on
// the first line of standard output, then runs until SIGTERM or SIGINT, or
// until standard input is closed (unless --no-stdin).
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fake_forgejo.h"

namespace {

constexpr char kUsage[] =
    "usage: fake_forgejo_server [--dir DIR] [--token TOKEN]\n"
    "                           [--requests-log FILE] [--no-stdin]\n"
    "  DIR holds pull.json, files.json, pull.diff and comments.json\n"
    "  (default: the sample beside this program's sources); the owner,\n"
    "  repository and index come from pull.json.\n"
    "  --requests-log appends one JSON line per request received.\n";

[[noreturn]] void Usage() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = FAKE_FORGEJO_SAMPLE_DIR, token, log_path;
  bool watch_stdin = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (arg == "--dir") {
      dir = value();
    } else if (arg == "--token") {
      token = value();
    } else if (arg == "--requests-log") {
      log_path = value();
    } else if (arg == "--no-stdin") {
      watch_stdin = false;
    } else {
      Usage();
    }
  }

  // Block the stop signals before any thread starts so that only sigwait
  // below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fakes::ForgejoPullRequest pr = fakes::ForgejoPullRequest::LoadDir(dir);
  fakes::FakeForgejo server;
  if (!token.empty()) server.RequireToken(token);

  std::ofstream log;
  std::mutex log_mu;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    if (!log) {
      std::fprintf(stderr, "fake_forgejo_server: cannot open %s\n",
                   log_path.c_str());
      return 1;
    }
    server.OnRecord([&log, &log_mu](const fakes::ForgejoRequest& r) {
      nlohmann::json headers = nlohmann::json::object();
      for (const auto& [k, v] : r.headers) headers[k] = v;
      std::string line =
          nlohmann::json{{"method", r.method},
                         {"target", r.target},
                         {"headers", headers},
                         {"body", r.body}}
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::lock_guard lock(log_mu);
      log << line << '\n' << std::flush;
    });
  }
  server.ServePullRequest(std::move(pr));

  std::printf("%d\n", server.port());
  std::fflush(stdout);

  if (watch_stdin) {
    // Closing our stdin (the parent exiting) ends the server too.
    std::thread([] {
      char buf[256];
      while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  {
    std::lock_guard lock(log_mu);
    log.close();
  }
  std::_Exit(0);
}
