// One run of the review agent from loaded settings to the report or the
// posted comments, and the two decisions it takes on the way: which provider
// the change lives on and how the Pi agent process is started. Main thread
// only.
#ifndef ORVIK_CMD_RUN_H_
#define ORVIK_CMD_RUN_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pi/rpc_client.h"
#include "reports/gate.h"

namespace cmd {

// The flag values, in the order the command line declares them.
struct RunOptions {
  std::string prURL;
  std::string scmFlag;
  std::string configPath;
  // Set when --config was given: then the file must exist.
  bool configRequired = false;
  bool post = false;
  std::string outputPath;
  std::string extensionDir;
  // CI reports written after the review; empty: none.
  std::string codeQualityPath;
  std::string sarifPath;
  // --incremental; nothing: review.incremental decides.
  std::optional<bool> incremental;
  // --fail-on, already checked; nothing: review.fail_on decides.
  std::optional<reports::FailOn> failOn;
  // --status: a commit status on the change's head commit, "pending" while
  // the review runs, then its verdict.
  bool status = false;
  // Where each status links to (CI_JOB_URL); empty for none.
  std::string statusTargetURL;
  // The version the SARIF report names.
  std::string toolVersion;
  // How long the review may take; output and posting are not bounded by it.
  std::chrono::milliseconds reviewTimeout{std::chrono::minutes(20)};
  // Pause between two requests to the server; zero keeps the clients' pace.
  std::chrono::milliseconds requestInterval{0};
};

// What a run that did its job found out for the CI job around it.
struct RunOutcome {
  // Validated findings at or above the --fail-on severity remain.
  bool gateFailed = false;
  // When it failed: "fail-on high: 3 findings at or above high (1 critical,
  // 2 high)".
  std::string gateLine;
};

// Loads the configuration, creates the provider client, reviews the change
// under a 20-minute deadline, hands the result to output or posting (under
// the posting deadline) and then applies the severity gate. Ending `root`
// stops the review or the posting. Progress goes to the shared logger; the
// returned error is the run's single failure line.
base::Result<RunOutcome> run(
    const RunOptions& opts,
    const base::Context& root = base::Context::Background());

// The flag, else the configured provider (each trimmed and lower-cased when
// not blank), else what the URL's shape says; empty when undecided. Unknown
// names pass through for the URL parser to reject.
std::string resolveProvider(const std::string& cliFlag,
                            const std::string& configProvider,
                            const std::string& prURL);

// The Pi process settings for `cfg`, with the child environment built from
// `environ`.
pi::Config buildPiConfig(const config::Config& cfg);
// Same, from an explicit environment (name=value entries).
pi::Config buildPiConfig(const config::Config& cfg,
                         const std::vector<std::string>& environment);

// The process environment as name=value entries, in order.
std::vector<std::string> ProcessEnvironment();

}  // namespace cmd

#endif  // ORVIK_CMD_RUN_H_
