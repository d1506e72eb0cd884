// fake_forgejo_server: serves one sample pull request over a fake Forgejo
// REST API on 127.0.0.1 for demos and end-to-end tests. Prints the port on
// the first line of standard output, then runs until SIGTERM or SIGINT, or
// until standard input is closed (unless --no-stdin).
#include <cstdlib>
#include <utility>

#include "fake_forgejo.h"
#include "fakes/fake_server_main.h"

namespace {

constexpr char kUsage[] =
    "usage: fake_forgejo_server [--dir DIR] [--token TOKEN]\n"
    "                           [--requests-log FILE] [--no-stdin]\n"
    "  DIR holds pull.json, files.json, pull.diff and comments.json\n"
    "  (default: the sample beside this program's sources); the owner,\n"
    "  repository and index come from pull.json.\n"
    "  --requests-log appends one JSON line per request received\n"
    "  (method, target, headers with tokens redacted, body).\n";

}  // namespace

int main(int argc, char** argv) {
  fakes::StandaloneFlags flags;
  flags.dir = FAKE_FORGEJO_SAMPLE_DIR;
  fakes::ParseStandaloneFlags(argc, argv, kUsage, flags);

  sigset_t stop_signals = fakes::BlockStopSignals();
  fakes::ForgejoPullRequest pr = fakes::ForgejoPullRequest::LoadDir(flags.dir);
  fakes::FakeForgejo server;
  if (!flags.token.empty()) server.RequireToken(flags.token);
  server.ServePullRequest(std::move(pr));
  std::_Exit(fakes::ServeUntilStopped("fake_forgejo_server", server,
                                      stop_signals, flags));
}
