// Entry of orvik-review-agent: parses the command line, runs one review and
// maps the outcome to the exit status (0 success, 1 failure, 2 usage, 3
// findings at or above the --fail-on severity, 130/143 stopped by SIGINT/
// SIGTERM).
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "cmd/flags.h"
#include "cmd/run.h"
#include "cmd/stop_signals.h"
#include "reports/gate.h"

namespace {

// A positive whole number of milliseconds from the environment variable
// `name`; zero when it is unset, empty or invalid.
std::chrono::milliseconds TestMillis(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return {};
  long long ms = 0;
  const char* end = raw + std::strlen(raw);
  auto [ptr, ec] = std::from_chars(raw, end, ms);
  if (ec != std::errc() || ptr != end || ms <= 0) return {};
  return std::chrono::milliseconds(ms);
}

// Test-only knobs of the end-to-end tests: a shorter review deadline than 20
// minutes, and a shorter pause between requests than one second.
void ApplyTestSettings(cmd::RunOptions& opts) {
  if (auto ms = TestMillis("ORVIK_TEST_REVIEW_TIMEOUT_MS"); ms.count() > 0) {
    opts.reviewTimeout = ms;
  }
  opts.requestInterval = TestMillis("ORVIK_TEST_REQUEST_INTERVAL_MS");
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away early (a closed pipe on standard output) must
  // not kill a finished review: the write fails and is ignored instead.
  std::signal(SIGPIPE, SIG_IGN);

  cmd::RunOptions opts;
  cmd::FlagSet flags(argc > 0 ? argv[0] : "orvik-review-agent");
  flags.String("pr", &opts.prURL, "",
               "PR/MR URL (GitLab or Forgejo format) [required]");
  flags.String("scm", &opts.scmFlag, "",
               "SCM provider: \"gitlab\" or \"forgejo\" (auto-detected from "
               "URL if omitted)");
  flags.String("config", &opts.configPath, "orvik-review.toml",
               "TOML config file path");
  flags.Bool("post", &opts.post, false,
             "Post findings to SCM (default: dry-run, print only)");
  flags.String("output", &opts.outputPath, "",
               "Write JSON output to file (default: stdout text)");
  flags.String("extension-dir", &opts.extensionDir, "",
               "Directory containing Pi extensions (default: "
               "$PI_CODING_AGENT_DIR/extensions)");

  flags.String("codequality", &opts.codeQualityPath, "",
               "Write a GitLab Code Quality report (JSON) to this file");
  flags.String("sarif", &opts.sarifPath, "",
               "Write a SARIF 2.1.0 report to this file");
  bool incremental = false;
  flags.Bool("incremental", &incremental, false,
             "Analyze only the files changed since the head our last summary "
             "names\n(default: review.incremental, else false)");
  std::string fail_on;
  flags.String("fail-on", &fail_on, "",
               "Exit 3 when a validated finding of this severity or worse "
               "remains:\ncritical, high, medium, low, nit or none (default: "
               "review.fail_on, else none)");

  flags.Bool("status", &opts.status, false,
             "Set the commit status \"orvik-review\" on the change's head "
             "commit:\npending during the review, then success or failed "
             "(per --fail-on)");

  bool show_version = false;
  flags.Bool("version", &show_version, false,
             "Print the version and the Pi version it was tested with");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case cmd::FlagSet::Outcome::kHelp:
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    case cmd::FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", flags.diagnostic().c_str(),
                   flags.Usage().c_str());
      return 2;
    case cmd::FlagSet::Outcome::kOk:
      break;
  }
  // Parsing stops at the first argument that is not a flag, so anything
  // after it would be dropped without a word: a usage error instead.
  if (!flags.args().empty()) {
    std::fprintf(stderr, "error: unexpected argument %s\n%s",
                 base::Quote(flags.args().front()).c_str(),
                 flags.Usage().c_str());
    return 2;
  }

  opts.configRequired = flags.IsSet("config");
  if (flags.IsSet("incremental")) opts.incremental = incremental;
  if (flags.IsSet("fail-on")) {
    auto gate = reports::FailOn::Parse(fail_on);
    if (!gate) {
      std::fprintf(stderr, "invalid value for flag -fail-on: %s\n%s",
                   gate.error().message().c_str(), flags.Usage().c_str());
      return 2;
    }
    opts.failOn = *gate;
  }

  if (show_version) {
    std::fputs("orvik-review-agent " ORVIK_VERSION
               " (tested with Pi " ORVIK_PI_VERSION ")\n",
               stdout);
    return 0;
  }

  if (opts.prURL.empty()) {
    std::fprintf(stderr, "error: --pr is required\n%s", flags.Usage().c_str());
    return 2;
  }

  // A GitLab CI job names its own page: each status links to it.
  if (const char* job = std::getenv("CI_JOB_URL");
      job != nullptr && (std::string_view(job).starts_with("https://") ||
                         std::string_view(job).starts_with("http://"))) {
    opts.statusTargetURL = job;
  }
  opts.toolVersion = ORVIK_VERSION;
  ApplyTestSettings(opts);
  const base::Context root =
      base::Context::WithCancel(base::Context::Background());
  cmd::StopSignals stop_signals(root);
  base::Result<cmd::RunOutcome> outcome = cmd::run(opts, root);
  if (int signal = stop_signals.received(); signal != 0) {
    std::fprintf(stderr, "error: stopped by SIG%s\n", sigabbrev_np(signal));
    return cmd::StoppedExitStatus(signal);
  }
  if (!outcome) {
    std::fprintf(stderr, "error: %s\n",
                 base::TerminalSafe(outcome.error().message()).c_str());
    return 1;
  }
  if (outcome->gateFailed) {
    std::fprintf(stderr, "%s\n", outcome->gateLine.c_str());
    return 3;
  }
  return 0;
}
