// The command-line side of the standalone fake servers: the stop signals,
// the stdin watch that ends a server whose parent went away, the shared
// flags and the serving loop of the REST fakes. For main() only.
#ifndef ORVIK_TESTS_FAKES_FAKE_SERVER_MAIN_H_
#define ORVIK_TESTS_FAKES_FAKE_SERVER_MAIN_H_

#include <signal.h>

#include <functional>
#include <string>
#include <string_view>

#include "fakes/fake_rest_server.h"

namespace fakes {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts later, so that only a synchronous wait takes them. Call it before
// any thread starts; returns the set to wait on.
sigset_t BlockStopSignals();

// Sends this process SIGTERM once its standard input ends: the parent closed
// it or exited, however abruptly.
void StopWhenStdinEnds();

struct StandaloneFlags {
  std::string dir;
  std::string token;
  std::string requests_log;
  bool watch_stdin = true;
};

// Reads --dir, --token, --requests-log and --no-stdin into `flags`; any other
// flag goes to `extra` with a way to take its value, and `extra` returns
// false for a flag it does not know. A bad command line prints `usage` and
// exits with status 2.
using ExtraFlag = std::function<bool(
    std::string_view flag, const std::function<std::string()>& value)>;
void ParseStandaloneFlags(int argc, char** argv, const char* usage,
                          StandaloneFlags& flags,
                          const ExtraFlag& extra = nullptr);
[[noreturn]] void ExitWithUsage(const char* usage);

// Appends one JSON line per request to --requests-log (method, target,
// headers with tokens redacted, body), prints the port as the first line of
// standard output and serves until SIGTERM or SIGINT, or until standard input
// ends (unless --no-stdin). Returns main's exit status.
int ServeUntilStopped(const char* program, FakeRESTServer& server,
                      const sigset_t& stop_signals,
                      const StandaloneFlags& flags);

}  // namespace fakes

#endif  // ORVIK_TESTS_FAKES_FAKE_SERVER_MAIN_H_
