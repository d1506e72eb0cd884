/*
 * Helpers that turn a fake REST server into a standalone process. main() is expected to call
 * BlockStopSignals before any thread exists, then ParseStandaloneFlags, then ServeUntilStopped,
 * which blocks in sigwait on the returned set. StopWhenStdinEnds raises the same SIGTERM, so one
 * wait covers every way to stop.
 */
#include "fakes/fake_server_main.h"

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace fakes {

sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

void StopWhenStdinEnds() {
  std::thread([] {
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    // Every thread blocks SIGTERM, so it stays pending until the sigwait in ServeUntilStopped
    // takes it.
    kill(getpid(), SIGTERM);
  }).detach();
}

void ExitWithUsage(const char* usage) {
  std::fputs(usage, stderr);
  std::exit(2);
}

void ParseStandaloneFlags(int argc, char** argv, const char* usage,
                          StandaloneFlags& flags, const ExtraFlag& extra) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Each call advances i past the flag's argument, so the loop skips it: "--dir x" moves i from
    // 1 to 2, and the loop then goes on to 3.
    std::function<std::string()> value = [&]() -> std::string {
      if (i + 1 >= argc) ExitWithUsage(usage);
      return argv[++i];
    };
    if (arg == "--dir") {
      flags.dir = value();
    } else if (arg == "--token") {
      flags.token = value();
    } else if (arg == "--requests-log") {
      flags.requests_log = value();
    } else if (arg == "--no-stdin") {
      flags.watch_stdin = false;
    } else if (!extra || !extra(arg, value)) {
      ExitWithUsage(usage);
    }
  }
}

int ServeUntilStopped(const char* program, FakeRESTServer& server,
                      const sigset_t& stop_signals,
                      const StandaloneFlags& flags) {
  std::ofstream log;
  // Serializes the record callback's writes with the final close.
  std::mutex log_mu;
  if (!flags.requests_log.empty()) {
    log.open(flags.requests_log, std::ios::app);
    if (!log) {
      std::fprintf(stderr, "%s: cannot open %s\n", program,
                   flags.requests_log.c_str());
      return 1;
    }
    // The callback holds references to these locals, so server.Stop() must run before the function
    // returns.
    server.OnRecord([&log, &log_mu](const FakeRequest& r) {
      nlohmann::json headers = nlohmann::json::object();
      // Tokens stay out of the log; --token checks them instead.
      for (const auto& [k, v] : r.headers) {
        bool secret = strcasecmp(k.c_str(), "PRIVATE-TOKEN") == 0 ||
                      strcasecmp(k.c_str(), "Authorization") == 0;
        headers[k] = secret ? "[redacted]" : v;
      }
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

  // Flushed at once, because ServerProcess::Port waits for this line through a pipe.
  std::printf("%d\n", server.port());
  std::fflush(stdout);

  if (flags.watch_stdin) StopWhenStdinEnds();
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  // Taking the lock lets a write already in progress finish before the file closes.
  std::lock_guard lock(log_mu);
  log.close();
  return 0;
}

}  // namespace fakes
