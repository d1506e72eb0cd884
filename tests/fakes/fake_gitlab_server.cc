// fake_gitlab_server: serves one sample merge request over a fake GitLab
// REST API on 127.0.0.1 for demos and end-to-end tests. Prints the port on
// the first line of standard output, then runs until SIGTERM or SIGINT, or
// until standard input is closed (unless --no-stdin).
#include <strings.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fake_gitlab.h"

namespace {

constexpr char kUsage[] =
    "usage: fake_gitlab_server --dir DIR [--project PATH] [--iid N]\n"
    "                          [--token TOKEN] [--requests-log FILE] "
    "[--no-stdin]\n"
    "  DIR holds merge_request.json, changes.json, diffs.json,\n"
    "  discussions.json and notes.json (each optional).\n"
    "  Defaults: --project demo-group/demo-project --iid 1.\n"
    "  --requests-log appends one JSON line per request received\n"
    "  (method, target, headers with tokens redacted, body).\n";

[[noreturn]] void Usage() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, project = "demo-group/demo-project", token, log_path;
  int64_t iid = 1;
  bool watch_stdin = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (arg == "--dir") {
      dir = value();
    } else if (arg == "--project") {
      project = value();
    } else if (arg == "--iid") {
      iid = std::atoll(value().c_str());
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
  if (dir.empty() || iid <= 0) Usage();

  // Block the stop signals before any thread starts so that only sigwait
  // below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fakes::FakeGitLab server;
  if (!token.empty()) server.RequireToken(token);
  server.ServeMergeRequest(project, iid, dir);

  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    if (!log) {
      std::fprintf(stderr, "fake_gitlab_server: cannot open %s\n",
                   log_path.c_str());
      return 1;
    }
    server.OnRecord([&log](const fakes::GitLabRequest& r) {
      nlohmann::json headers = nlohmann::json::object();
      // Tokens stay out of the log; --token checks them instead.
      for (const auto& [k, v] : r.headers) {
        bool secret = strcasecmp(k.c_str(), "PRIVATE-TOKEN") == 0 ||
                      strcasecmp(k.c_str(), "Authorization") == 0;
        headers[k] = secret ? "[redacted]" : v;
      }
      log << nlohmann::json{{"method", r.method},
                            {"target", r.target},
                            {"headers", headers},
                            {"body", r.body}}
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
          << '\n'
          << std::flush;
    });
  }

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
  log.close();
  std::_Exit(0);
}
