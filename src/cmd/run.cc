#include "cmd/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "cmd/commit_status.h"
#include "cmd/incremental.h"
#include "cmd/install_layout.h"
#include "cmd/living.h"
#include "cmd/output.h"
#include "cmd/post.h"
#include "reports/codequality.h"
#include "reports/placed.h"
#include "reports/sarif.h"
#include "review/reviewer.h"
#include "scm/commit_status.h"
#include "scm/factory/factory.h"
#include "scm/history.h"
#include "scm/types.h"
#include "scope/filter.h"
#include "scope/instructions.h"
#include "secrets/scanner.h"

extern char** environ;

namespace cmd {
namespace {

constexpr auto kPiStopTimeout = std::chrono::seconds(30);

// A variable whose name says it holds a token (SCM_TOKEN, CI_JOB_TOKEN,
// GITLAB_TOKEN, ...): never handed to the agent, whatever the settings say.
bool isTokenName(std::string_view name) {
  return base::ToUpper(name).ends_with("_TOKEN");
}

// What the agent may see of our environment: what a Node program needs to
// run and reach the network, the agent's own settings, and the credentials
// of the language-model providers Pi documents. Everything else (CI
// variables, other services' secrets) stays with us: the agent runs what the
// model asks for, and the model reads text written by the change's author.
bool agentMaySee(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "PATH", "HOME", "USER", "LANG", "TZ", "TMPDIR", "HTTP_PROXY",
      "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
      // Pi's providers beyond their *_API_KEY: Azure OpenAI, Amazon
      // Bedrock, Cloudflare, Google Vertex.
      "AZURE_OPENAI_BASE_URL", "AZURE_OPENAI_RESOURCE_NAME",
      "AZURE_OPENAI_API_VERSION", "AZURE_OPENAI_DEPLOYMENT_NAME_MAP",
      "AWS_PROFILE", "AWS_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
      "AWS_BEARER_TOKEN_BEDROCK", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN",
      "AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "AWS_BEDROCK_FORCE_CACHE",
      "AWS_BEDROCK_SKIP_AUTH", "AWS_BEDROCK_FORCE_HTTP1",
      "CLOUDFLARE_ACCOUNT_ID", "CLOUDFLARE_GATEWAY_ID", "GOOGLE_CLOUD_PROJECT",
      "GOOGLE_CLOUD_LOCATION", "GOOGLE_APPLICATION_CREDENTIALS"};
  static constexpr std::string_view kPrefixes[] = {
      "LC_", "SSL_CERT_", "NODE_", "PI_", "AWS_CONTAINER_CREDENTIALS_"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  for (std::string_view p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return name.ends_with("_API_KEY");
}

// Closes the client on every way out of run, after the deadline is released.
struct ClientCloser {
  scm::Client* client;
  ~ClientCloser() { client->Close(); }
};

// A CI report the run writes after the review.
struct ReportFile {
  const char* what;  // for messages: "code quality report"
  const std::string& path;
};

// Checks up front that each report can be written, so that a mistyped
// folder fails the job at once instead of after the review.
base::Status checkReportPaths(const std::vector<ReportFile>& reports) {
  for (const ReportFile& r : reports) {
    if (r.path.empty()) continue;
    if (auto st = base::CheckCanWriteFile(r.path); !st) {
      return base::Fail(
          base::Error::Wrap(fmt::format("write {}", r.what), st.error()));
    }
  }
  return base::Ok();
}

base::Status writeReports(const RunOptions& opts,
                          const std::vector<findings::Finding>& list) {
  const size_t placed = reports::PlacedFindings(list).size();
  if (!opts.codeQualityPath.empty()) {
    auto st = base::WriteFileAtomic(
        opts.codeQualityPath,
        base::JSONIndented(reports::CodeQualityReport(list)));
    if (!st) {
      return base::Fail(
          base::Error::Wrap("write code quality report", st.error()));
    }
    base::Logf("Code Quality report: {} findings written to {}", placed,
               opts.codeQualityPath);
  }
  if (!opts.sarifPath.empty()) {
    auto st = base::WriteFileAtomic(
        opts.sarifPath,
        base::JSONIndented(reports::SarifReport(list, opts.toolVersion)));
    if (!st) {
      return base::Fail(base::Error::Wrap("write SARIF report", st.error()));
    }
    base::Logf("SARIF report: {} findings written to {}", placed,
               opts.sarifPath);
  }
  return base::Ok();
}

RunOutcome applyGate(const reports::FailOn& gate,
                     const reports::SeverityCounts& counts) {
  RunOutcome out;
  if (!gate.enabled()) return out;
  const reports::SeverityCounts reached = gate.Reached(counts);
  if (reached.Total() == 0) {
    base::Logf("Severity gate passed: no finding at or above {}", gate.name());
    return out;
  }
  out.gateFailed = true;
  out.gateLine =
      fmt::format("fail-on {}: {} finding{} at or above {} ({})", gate.name(),
                  reached.Total(), reached.Total() == 1 ? "" : "s", gate.name(),
                  reached.Breakdown());
  return out;
}

// Everything of a run after the client exists: the review, the reports,
// output or posting, and the gate. `counts` receives the validated findings'
// counts of a review that completed; `status`, when set, learns the head
// commit as soon as the review has read the change.
base::Result<RunOutcome> reviewAndReport(
    const RunOptions& opts, const config::Config& cfg,
    const reports::FailOn& gate, scm::Client& client, const scm::ReviewRef& ref,
    const base::Context& root, scope::Filter pathFilter,
    scope::Instructions instructions, std::optional<StatusReporter>& status,
    reports::SeverityCounts& counts) {
  pi::Config piCfg = buildPiConfig(cfg);
  base::Logf("Pi config: binary={}, args={}", piCfg.BinaryPath,
             base::FormatList(piCfg.Args));

  base::Log("Starting review...");
  if (cfg.Review.Parallel < 1 || cfg.Review.Parallel > config::kMaxParallel) {
    return base::Fail(config::ErrInvalidParallel);
  }
  review::PRReviewer reviewer = review::New(client, piCfg);
  reviewer.setParallel(static_cast<int>(cfg.Review.Parallel));
  reviewer.setPathFilter(std::move(pathFilter));
  // Load has checked both are at least 1.
  reviewer.setBudget({static_cast<size_t>(cfg.Review.MaxFiles),
                      static_cast<size_t>(cfg.Review.MaxFileBytes)});
  reviewer.setInstructions(std::move(instructions));
  if (cfg.Review.SecretScan) {
    reviewer.EnableSecretScan(secrets::Scanner({cfg.SCM.Token}));
  }
  if (status) {
    reviewer.OnChangeRead([&status, &root](const scm::Review& change) {
      status->Started(root, change.HeadSHA);
    });
  }
  // Posting carries the review on from our earlier runs, and an incremental
  // review starts from the last one: whose comments count as ours is known
  // before deduplication needs it.
  const bool incremental = opts.incremental.value_or(cfg.Review.Incremental);
  auto* history = dynamic_cast<scm::ReviewHistory*>(&client);
  scm::User self;
  if (history && (opts.post || incremental)) {
    auto user = history->CurrentUser(base::Context::WithTimeout(
        base::Context::Background(), opts.reviewTimeout));
    if (!user) return base::Fail(base::Error::Wrap("get user", user.error()));
    self = std::move(*user);
    reviewer.setSelf(self);
  }
  if (incremental) {
    reviewer.setScope([&, self](const base::Context& ctx,
                                const scm::Review& review,
                                const std::vector<scm::Change>& changes,
                                const std::vector<scm::Comment>& comments) {
      IncrementalScope scope =
          PlanIncremental(ctx, history, ref, review, changes, comments, self);
      base::Log(scope.Line);
      return std::move(scope.Files);
    });
  }

  base::Result<review::ReviewResult> result = [&] {
    base::Context deadline =
        base::Context::WithTimeout(root, opts.reviewTimeout);
    auto r = reviewer.Review(deadline, ref);
    // Released here, before output or posting and before the client closes.
    deadline.Cancel();
    return r;
  }();
  if (!result) {
    return base::Fail(base::Error::Wrap("review failed", result.error()));
  }

  counts = reports::CountValidated(result->Findings);
  const size_t fileErrors = result->FileErrors ? result->FileErrors->size() : 0;
  base::Logf("Review completed: {} findings, {} file errors",
             result->Findings.size(), fileErrors);

  // Before posting, so that the reports exist even when posting fails.
  ORVIK_TRY(writeReports(opts, result->Findings));

  if (opts.post) {
    // Posting has a deadline of its own, so that a stalled or throttling
    // server cannot hold the job after the review is done.
    const base::Context posting = base::Context::WithTimeout(
        root, std::chrono::seconds(cfg.Review.PostTimeoutSeconds));
    base::Status st = postFindings(
        posting, client, ref, *result, cfg.Review.AnchorMinScore, stdout,
        stderr,
        InlineThresholds{cfg.Review.MinSeverity, cfg.Review.MinConfidence},
        static_cast<size_t>(cfg.Review.MaxInlineComments));
    posting.Cancel();
    // The record of what was posted is written even when posting failed
    // part way; the posting error stays the run's error.
    if (!opts.outputPath.empty()) {
      base::Status written = writeResultJSON(*result, opts.outputPath);
      ORVIK_TRY(st);
      ORVIK_TRY(written);
    }
    ORVIK_TRY(st);
  } else if (incremental) {
    LivingPlan plan = PlanLivingReview(
        ReadPriorReview(result->Comments, self),
        PostableFindings(
            result->Findings, cfg.Review.AnchorMinScore,
            InlineThresholds{cfg.Review.MinSeverity, cfg.Review.MinConfidence}),
        result->Findings, result->AnalyzedFiles);
    // What a posting run would write: the budget holds back the rest.
    plan.New = SplitInlineBudget(
                   plan.New, static_cast<size_t>(cfg.Review.MaxInlineComments))
                   .Posted;
    ORVIK_TRY(outputDryRun(*result, opts.outputPath, stdout, &plan));
  } else {
    ORVIK_TRY(outputDryRun(*result, opts.outputPath));
  }
  return applyGate(gate, counts);
}

}  // namespace

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  return env;
}

std::string resolveProvider(const std::string& cliFlag,
                            const std::string& configProvider,
                            const std::string& prURL) {
  if (std::string_view v = base::TrimSpace(cliFlag); !v.empty()) {
    return base::ToLower(v);
  }
  if (std::string_view v = base::TrimSpace(configProvider); !v.empty()) {
    return base::ToLower(v);
  }
  return scm::DetectProviderFromURL(prURL);
}

pi::Config buildPiConfig(const config::Config& cfg) {
  return buildPiConfig(cfg, ProcessEnvironment());
}

pi::Config buildPiConfig(const config::Config& cfg,
                         const std::vector<std::string>& environment) {
  pi::Config out;
  out.BinaryPath = cfg.Pi.Binary.empty() ? "pi" : cfg.Pi.Binary;
  out.Args = {"--mode",
              "rpc",
              "--no-session",
              "--no-skills",
              "--no-context-files",
              "--no-builtin-tools",
              "--no-extensions"};

  std::string extDir = cfg.Pi.ExtensionDir;
  if (extDir.empty() && !cfg.Pi.CodingAgentDir.empty()) {
    extDir = cfg.Pi.CodingAgentDir + "/extensions";
  }
  if (!extDir.empty()) {
    out.Args.push_back("--extension");
    out.Args.push_back(extDir + "/pr-review.ts");
  }
  if (!cfg.Pi.Provider.empty()) {
    out.Args.push_back("--provider");
    out.Args.push_back(cfg.Pi.Provider);
  }
  if (!cfg.Pi.Model.empty()) {
    out.Args.push_back("--model");
    out.Args.push_back(cfg.Pi.Model);
  }
  if (!cfg.Pi.ThinkingLevel.empty()) {
    out.Args.push_back("--thinking");
    out.Args.push_back(cfg.Pi.ThinkingLevel);
  }

  std::vector<std::string> env;
  env.reserve(environment.size() + 1);
  for (const std::string& e : environment) {
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (name.empty() || isTokenName(name)) continue;
    if (agentMaySee(name) ||
        std::ranges::find(cfg.Pi.PassEnv, name) != cfg.Pi.PassEnv.end()) {
      env.push_back(e);
    }
  }
  if (!cfg.Pi.CodingAgentDir.empty()) {
    env.push_back("PI_CODING_AGENT_DIR=" + cfg.Pi.CodingAgentDir);
  }
  out.Env = std::move(env);
  // Whatever the agent writes to its standard error is passed on and may
  // end up in an error message: never with the token in it.
  if (!cfg.SCM.Token.empty()) out.Redact.push_back(cfg.SCM.Token);
  out.SystemPromptPath.clear();
  out.StopTimeout = kPiStopTimeout;
  return out;
}

base::Result<RunOutcome> run(const RunOptions& opts,
                             const base::Context& root) {
  base::Log("Loading configuration...");
  auto loaded = config::Load(opts.configPath, opts.configRequired);
  if (!loaded) {
    return base::Fail(base::Error::Wrap("load config", loaded.error()));
  }
  config::Config cfg = std::move(*loaded);
  if (cfg.Review.PostTimeoutSeconds <= 0) {
    return base::Fail(fmt::format(
        "load config: review.post_timeout_seconds must be at least 1, not {}",
        cfg.Review.PostTimeoutSeconds));
  }
  base::Logf("Config loaded: SCM={}, LLM={}/{}", cfg.SCM.Provider,
             cfg.Pi.Provider, cfg.Pi.Model);
  if (auto st = checkReportPaths({{"output file", opts.outputPath},
                                  {"code quality report", opts.codeQualityPath},
                                  {"SARIF report", opts.sarifPath}});
      !st) {
    return base::Fail(st.error());
  }
  reports::FailOn gate;
  if (opts.failOn) {
    gate = *opts.failOn;
  } else if (!cfg.Review.FailOn.empty()) {
    auto parsed = reports::FailOn::Parse(cfg.Review.FailOn);
    if (!parsed) {
      return base::Fail(base::Error::Wrap("review.fail_on", parsed.error()));
    }
    gate = *parsed;
  }
  auto filter = scope::Filter::New({cfg.Review.Exclude, cfg.Review.Include});
  if (!filter) {
    return base::Fail(base::Error::Wrap("load config", filter.error()));
  }
  std::vector<scope::PathText> pathTexts;
  for (const config::PathInstruction& p : cfg.Review.PathInstructions) {
    pathTexts.push_back({p.Glob, p.Text});
  }
  auto instructions =
      scope::Instructions::New(cfg.Review.Instructions, pathTexts);
  if (!instructions) {
    return base::Fail(base::Error::Wrap("load config", instructions.error()));
  }

  if (!opts.extensionDir.empty()) cfg.Pi.ExtensionDir = opts.extensionDir;
  // An installed binary brings its own extension; a configured folder, or
  // the extension in the coding-agent folder, comes first.
  if (cfg.Pi.ExtensionDir.empty() && !HasExtensionIn(cfg.Pi.CodingAgentDir)) {
    cfg.Pi.ExtensionDir = InstalledExtensionDir(SelfExecutablePath());
  }

  const std::string provider =
      resolveProvider(opts.scmFlag, cfg.SCM.Provider, opts.prURL);
  if (provider.empty()) {
    return base::Fail(
        "cannot determine SCM provider: use --scm flag, set scm.provider in "
        "config, or provide a recognizable URL");
  }
  base::Logf("SCM provider: {}", provider);

  auto ref = scm::ParseReviewURL(provider, opts.prURL);
  if (!ref) return base::Fail(base::Error::Wrap("parse PR URL", ref.error()));
  base::Logf("PR reference: {} #{}", ref->Host, ref->Number);
  // An API reached through another address is legitimate, but a user who
  // pasted a link from one server while the job talks to another must see
  // it before any request carries the token.
  if (const std::string named = scm::ServerAddress(ref->URL),
      used = scm::ServerAddress(cfg.SCM.BaseURL);
      !used.empty() && named != used) {
    base::Logf(
        "Warning: the change's URL names server {} but requests go to {} "
        "(the configured base URL)",
        named, used);
  }

  base::Log("Creating SCM client...");
  config::SCMConfig scmCfg = cfg.SCM;
  scmCfg.Provider = provider;
  auto client = factory::NewClient(scmCfg, opts.requestInterval);
  if (!client) {
    return base::Fail(base::Error::Wrap("create SCM client", client.error()));
  }
  ClientCloser closer{client->get()};
  base::Log("SCM client created");

  std::optional<StatusReporter> status;
  if (opts.status) {
    status.emplace(dynamic_cast<scm::CommitStatuses*>(client->get()), *ref,
                   opts.statusTargetURL);
  }
  reports::SeverityCounts counts;
  base::Result<RunOutcome> outcome =
      reviewAndReport(opts, cfg, gate, **client, *ref, root, std::move(*filter),
                      std::move(*instructions), status, counts);
  // The verdict replaces "pending" also when the run failed or was stopped:
  // left alone, it would announce a review that never ends.
  if (status) {
    if (outcome) {
      status->Finished(outcome->gateFailed ? scm::CommitState::kFailure
                                           : scm::CommitState::kSuccess,
                       counts.Describe());
    } else if (root.Done()) {
      status->Finished(scm::CommitState::kCanceled, "review stopped");
    } else {
      status->Finished(scm::CommitState::kError, "review failed");
    }
  }
  return outcome;
}

}  // namespace cmd
