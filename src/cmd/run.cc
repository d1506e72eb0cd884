#include "cmd/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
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
#include "scm/repository_files.h"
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

// The review objects the settings build, checked before they are used.
struct ReviewSetup {
  reports::FailOn gate;
  scope::Filter pathFilter;
  scope::Instructions instructions;
};

// `flag` (--fail-on), when given, stands for review.fail_on. Fails with the
// first setting that does not build.
base::Result<ReviewSetup> buildReviewSetup(
    const config::ReviewConfig& review,
    const std::optional<reports::FailOn>& flag) {
  reports::FailOn gate;
  if (flag) {
    gate = *flag;
  } else if (!review.FailOn.empty()) {
    auto parsed = reports::FailOn::Parse(review.FailOn);
    if (!parsed) {
      return base::Fail(base::Error::Wrap("review.fail_on", parsed.error()));
    }
    gate = *parsed;
  }
  auto filter = scope::Filter::New({review.Exclude, review.Include});
  if (!filter) {
    return base::Fail(base::Error::Wrap("load config", filter.error()));
  }
  std::vector<scope::PathText> pathTexts;
  for (const config::PathInstruction& p : review.PathInstructions) {
    pathTexts.push_back({p.Glob, p.Text});
  }
  auto instructions = scope::Instructions::New(review.Instructions, pathTexts);
  if (!instructions) {
    return base::Fail(base::Error::Wrap("load config", instructions.error()));
  }
  return ReviewSetup{gate, std::move(*filter), std::move(*instructions)};
}

// A settings file larger than this is not read as settings.
constexpr size_t kMaxRepositoryFileBytes = 256 * 1024;

// Reads the repository's settings file from the change's target branch (never
// from the branch under review: a change must not loosen its own review) and,
// when the file is usable, loads the settings again with its review table
// under the user's file and environment. Nothing about the file fails the
// run: a missing file is silent, anything else wrong with it is one warning
// and the file is ignored as a whole.
base::Status layerRepositorySettings(const base::Context& ctx,
                                     const RunOptions& opts,
                                     scm::Client& client,
                                     const scm::ReviewRef& ref,
                                     const scm::Review& change,
                                     config::Config& cfg, ReviewSetup& setup) {
  auto* files = dynamic_cast<scm::RepositoryFiles*>(&client);
  if (files == nullptr || change.TargetBranch.empty()) return base::Ok();
  const std::string name = fmt::format(
      "{} from branch {}", config::kRepositoryFileName, change.TargetBranch);
  auto text = files->ReadFile(ctx, ref, config::kRepositoryFileName,
                              change.TargetBranch);
  if (!text) {
    // The review's own deadline or a stop ends the run as it would have
    // ended in the next request.
    if (ctx.Done()) {
      return base::Fail(
          base::Error::Wrap("read repository settings", text.error()));
    }
    base::Logf("Warning: could not read {}: {} (ignored)", name,
               text.error().message());
    return base::Ok();
  }
  if (!*text) return base::Ok();
  if ((*text)->size() > kMaxRepositoryFileBytes) {
    base::Logf("Warning: {} is larger than {} bytes (ignored)", name,
               kMaxRepositoryFileBytes);
    return base::Ok();
  }
  auto repo = config::ParseRepositoryReview(**text, name);
  if (!repo) {
    base::Logf("Warning: {} is not valid, ignored: {}", name,
               repo.error().message());
    return base::Ok();
  }
  // The user's own settings loaded and were checked before; whatever fails
  // now is the repository's doing.
  auto layered = config::Load(opts.configPath, opts.configRequired, *repo);
  if (!layered) {
    base::Logf("Warning: {} is not valid, ignored: {}", name,
               layered.error().message());
    return base::Ok();
  }
  std::optional<base::Error> bad;
  if (layered->Review.PostTimeoutSeconds <= 0) {
    bad = base::Error(
        fmt::format("review.post_timeout_seconds must be at least 1, not {}",
                    layered->Review.PostTimeoutSeconds));
  } else if (layered->Review.Parallel < 1 ||
             layered->Review.Parallel > config::kMaxParallel) {
    bad = config::ErrInvalidParallel;
  }
  base::Result<ReviewSetup> built =
      bad ? base::Result<ReviewSetup>(base::Fail(*bad))
          : buildReviewSetup(layered->Review, opts.failOn);
  if (!built) {
    base::Logf("Warning: {} is not valid, ignored: {}", name,
               built.error().message());
    return base::Ok();
  }
  if (!repo->Ignored.empty()) {
    base::Logf("Warning: {} may hold only [review] settings; ignored: {}", name,
               fmt::join(repo->Ignored, ", "));
  }
  if (!repo->Refused.empty()) {
    base::Logf("Warning: {} may not set {} (ignored)", name,
               fmt::join(repo->Refused, ", "));
  }
  for (const std::string& key : repo->Unknown) {
    base::Logf("Warning: unknown setting {} in {} (ignored)", key, name);
  }
  cfg.Review = std::move(layered->Review);
  setup = std::move(*built);
  base::Logf("Repository settings: {} ({} key{})", name, repo->Keys.size(),
             repo->Keys.size() == 1 ? "" : "s");
  return base::Ok();
}

// Everything of a run after the client exists: the review, the reports,
// output or posting, and the gate. `counts` receives the validated findings'
// counts of a review that completed; `status`, when set, learns the head
// commit as soon as the review has read the change.
base::Result<RunOutcome> reviewAndReport(
    const RunOptions& opts, config::Config cfg, ReviewSetup setup,
    scm::Client& client, const scm::ReviewRef& ref, const base::Context& root,
    std::optional<StatusReporter>& status, reports::SeverityCounts& counts) {
  pi::Config piCfg = buildPiConfig(cfg);
  base::Logf("Pi config: binary={}, args={}", piCfg.BinaryPath,
             base::FormatList(piCfg.Args));

  base::Log("Starting review...");
  if (cfg.Review.Parallel < 1 || cfg.Review.Parallel > config::kMaxParallel) {
    return base::Fail(config::ErrInvalidParallel);
  }
  review::PRReviewer reviewer = review::New(client, piCfg);
  if (status) {
    reviewer.OnChangeRead([&status, &root](const scm::Review& change) {
      status->Started(root, change.HeadSHA);
    });
  }
  // The review's deadline covers reading the change and the repository's
  // settings as well.
  base::Context deadline = base::Context::WithTimeout(root, opts.reviewTimeout);
  struct Release {
    const base::Context& ctx;
    ~Release() { ctx.Cancel(); }
  } release{deadline};
  {
    auto change = reviewer.ReadChange(deadline, ref);
    if (!change) {
      return base::Fail(base::Error::Wrap("review failed", change.error()));
    }
    ORVIK_TRY(layerRepositorySettings(deadline, opts, client, ref, **change,
                                      cfg, setup));
  }
  reviewer.setParallel(static_cast<int>(cfg.Review.Parallel));
  reviewer.setPathFilter(std::move(setup.pathFilter));
  // Load has checked both are at least 1.
  reviewer.setBudget({static_cast<size_t>(cfg.Review.MaxFiles),
                      static_cast<size_t>(cfg.Review.MaxFileBytes)});
  reviewer.setInstructions(std::move(setup.instructions));
  if (cfg.Review.SecretScan) {
    reviewer.EnableSecretScan(secrets::Scanner({cfg.SCM.Token}));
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
  return applyGate(setup.gate, counts);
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
  auto setup = buildReviewSetup(cfg.Review, opts.failOn);
  if (!setup) return base::Fail(setup.error());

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
      reviewAndReport(opts, std::move(cfg), std::move(*setup), **client, *ref,
                      root, status, counts);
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
