// fake_gitlab_server: serves one sample merge request over a fake GitLab
// REST API on 127.0.0.1 for demos and end-to-end tests. Prints the port on
// the first line of standard output, then runs until SIGTERM or SIGINT, or
// until standard input is closed (unless --no-stdin).
#include <cstdlib>
#include <string>

#include "fake_gitlab.h"
#include "fakes/fake_server_main.h"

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

}  // namespace

int main(int argc, char** argv) {
  fakes::StandaloneFlags flags;
  std::string project = "demo-group/demo-project";
  int64_t iid = 1;
  fakes::ParseStandaloneFlags(argc, argv, kUsage, flags,
                              [&](std::string_view flag, const auto& value) {
                                if (flag == "--project") {
                                  project = value();
                                } else if (flag == "--iid") {
                                  iid = std::atoll(value().c_str());
                                } else {
                                  return false;
                                }
                                return true;
                              });
  if (flags.dir.empty() || iid <= 0) fakes::ExitWithUsage(kUsage);

  sigset_t stop_signals = fakes::BlockStopSignals();
  fakes::FakeGitLab server;
  if (!flags.token.empty()) server.RequireToken(flags.token);
  server.ServeMergeRequest(project, iid, flags.dir);
  std::_Exit(fakes::ServeUntilStopped("fake_gitlab_server", server,
                                      stop_signals, flags));
}
