#include "review/reviewer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

#include "anchors/resolver.h"
#include "base/log.h"
#include "base/quote.h"
#include "findings/dedupe.h"
#include "findings/markers.h"
#include "findings/validation.h"
#include "review/checklist.h"
#include "review/redacting_agent.h"
#include "review/secret_findings.h"

namespace review {

const char kCrossFileInstruction[] =
    "Perform cross-file impact analysis. Check changed exported functions, "
    "interfaces, config structs, CLI behavior, build/package paths, error "
    "behavior, and operation ordering across files. Use GitNexus for "
    "discovery but verify against current source. Report findings through "
    "pr_report_phase_result.";

namespace {

// The agent's record does not tell a list it left out from an empty one;
// both are written as "not reported" (null), never as an empty list.
std::optional<std::vector<std::string>> optionalList(
    const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// The agent is bound to the review's deadline and dies with it; a failure
// after the deadline is reported as the deadline, not as the exit it caused.
base::Error causeOf(const base::Context& ctx, const base::Error& err) {
  std::optional<base::Error> ctxErr = ctx.Err();
  if (ctxErr && !err.Is(*ctxErr)) return *ctxErr;
  return err;
}

// Stops `agent` and adds to `err` what the agent left behind: how it ended
// (when it ended on its own) and the last lines of its standard error, which
// usually say why.
base::Error withAgentExit(pi::Agent& agent, const base::Error& err) {
  (void)agent.Stop(base::Context::Background());
  pi::AgentExit exit = agent.Exit();
  std::string message = err.message();
  if (!exit.status.empty()) message += "; agent ended with " + exit.status;
  std::string_view tail = exit.stderr_tail;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) {
    tail.remove_suffix(1);
  }
  if (!tail.empty()) {
    message += "; agent stderr:";
    for (size_t start = 0; start <= tail.size();) {
      size_t end = std::min(tail.find('\n', start), tail.size());
      std::string line(tail.substr(start, end - start));
      // Quoted inside our own error line: no terminal controls of its own.
      for (char& c : line) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
          c = '?';
        }
      }
      message += "\n  " + line;
      start = end + 1;
    }
  }
  return base::Error(std::move(message), err);
}

template <typename T>
void appendAll(std::vector<T>& to, std::vector<T> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()),
            std::make_move_iterator(from.end()));
}

// Runs `fn(i)` for each of `n` agents, each on a thread of its own, and
// returns when all are done.
void onEachAgent(size_t n, const std::function<void(size_t)>& fn) {
  std::vector<std::jthread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) threads.emplace_back(fn, i);
}

// What the per-file analysis found, one finding a line ("path:line
// [severity] title"), for an agent that has not seen every file. Lines are
// placed as the report will place them.
std::string foundSoFarList(const std::vector<findings::Finding>& found,
                           const std::vector<diff::FileDiff>& fileDiffs) {
  if (found.empty()) return "The per-file analysis reported no findings.";
  std::vector<findings::Finding> placed = found;
  anchors::ResolveAll(placed, fileDiffs);
  std::string out =
      "Other agents analysed some of the files. The per-file analysis "
      "reported these findings (path:line [severity] title):";
  for (const findings::Finding& f : placed) {
    std::string line = f.FilePath;
    if (f.Resolved && f.Resolved->NewLine) {
      line += fmt::format(":{}", *f.Resolved->NewLine);
    } else if (f.Resolved && f.Resolved->OldLine) {
      line += fmt::format(":{}", *f.Resolved->OldLine);
    }
    line += fmt::format(" [{}] {}", f.Severity, f.Title);
    // One finding, one line, whatever the agent put in its texts.
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    out += "\n- " + line;
  }
  return out;
}

}  // namespace

std::vector<findings::Finding> convertFindings(const pi::PhaseResult& result) {
  std::vector<findings::Finding> out;
  out.reserve(result.Findings.size());
  for (const pi::Finding& in : result.Findings) {
    findings::Finding f;
    f.Severity = in.Severity;
    f.Category = in.Category;
    f.FilePath = in.FilePath;
    f.Title = in.Title;
    f.Description = in.Description;
    f.Impact = in.Impact;
    f.SuggestedFix = in.SuggestedFix;
    f.Anchor.Symbol = in.Anchor.Symbol;
    f.Anchor.NearText = in.Anchor.NearText;
    f.Anchor.FallbackNearText = in.Anchor.FallbackNearText;
    f.Anchor.PreferChangedLine = in.Anchor.PreferChangedLine;
    f.Confidence = in.Confidence;
    f.Evidence.VerifiedFiles = optionalList(in.Evidence.VerifiedFiles);
    f.Evidence.GitnexusQueries = optionalList(in.Evidence.GitNexusSearch);
    f.Evidence.Notes = optionalList(in.Evidence.Notes);
    f.Status = findings::kStatusReported;
    out.push_back(std::move(f));
  }
  return out;
}

PRReviewer::PRReviewer(scm::Client& client, pi::AgentFactory agents,
                       std::unique_ptr<PromptBuilder> prompts)
    : scm_(&client),
      agents_(std::move(agents)),
      prompts_(std::move(prompts)),
      state_(StateStart) {}

PRReviewer New(scm::Client& client, const pi::Config& piCfg) {
  return PRReviewer(
      client,
      [piCfg]() -> std::unique_ptr<pi::Agent> {
        return std::make_unique<pi::RPCClient>(piCfg);
      },
      std::make_unique<PiPromptBuilder>());
}

void PRReviewer::EnableSecretScan(secrets::Scanner scanner) {
  secrets_ = std::make_shared<const secrets::Scanner>(std::move(scanner));
  agents_ = WithRedaction(std::move(agents_), secrets_);
}

bool PRReviewer::selected(const scm::Change& ch) const {
  return !only_ ||
         std::find(only_->begin(), only_->end(), ch.FilePath) != only_->end();
}

void PRReviewer::mustTransition(const ReviewState& next) {
  base::Status st = TransitionTo(state_, next);
  if (!st)
    base::Logf("review state transition error: {}", st.error().message());
}

base::Result<ReviewResult> PRReviewer::Review(const base::Context& ctx,
                                              scm::ReviewRef ref) {
  if (read_ == nullptr) {
    auto read = ReadChange(ctx, ref);
    if (!read) return base::Fail(read.error());
  }
  base::Result<Bootstrapped> boot = bootstrap(ctx, ref);
  if (!boot) {
    state_ = StateError;
    return base::Fail(base::Error::Wrap("bootstrap", boot.error()));
  }
  const std::shared_ptr<scm::Review>& review = boot->review;
  std::vector<scm::Change>& changes = boot->changes;
  const std::vector<scm::Comment>& comments = boot->comments;
  base::Logf(
      "[1/6] Bootstrap complete: {} by {}, {} changed files, {} existing "
      "comments",
      base::Quote(review->Title), review->Author, changes.size(),
      comments.size());
  if (scope_) {
    if (auto paths = scope_(ctx, *review, changes, comments)) {
      only_ = std::move(*paths);
    }
  }

  base::Log("[2/6] Parsing diffs...");
  auto [fileDiffs, lineMap] = parseDiffs(changes);
  mustTransition(StateBuiltLineMap);
  base::Logf("[2/6] Diff parsing complete: {} file diffs, {} files in line map",
             fileDiffs.size(), lineMap.size());
  // Files out of scope or over budget keep their lines for placing
  // findings, but no agent sees them.
  std::vector<scope::NotReviewed> notReviewed = leaveOut(changes);
  // Before any prompt: the secrets become findings of their own, and the
  // agents only ever see them redacted.
  std::vector<findings::Finding> all;
  if (secrets_) {
    all = SecretFindings(*secrets_, fileDiffs);
    if (!all.empty()) {
      base::Logf(
          "[2/6] Secret scan: {} possible secrets on added lines, redacted in "
          "every prompt",
          all.size());
    }
  }
  const size_t secretCount = all.size();

  base::Log("[3/6] Starting LLM analysis...");
  base::Result<Analysis> analysis =
      runAnalysis(ctx, ref, review, changes, comments, fileDiffs);
  if (!analysis) {
    state_ = StateError;
    return base::Fail(base::Error::Wrap("analysis", analysis.error()));
  }
  fileErrs_ = analysis->fileErrs;
  base::Logf(
      "[3/6] LLM analysis complete: {} per-file findings, {} cross-file "
      "findings, {} errors",
      analysis->perFile.size(), analysis->crossFile.size(),
      analysis->fileErrs.size());

  appendAll(all, std::move(analysis->perFile));
  appendAll(all, std::move(analysis->crossFile));

  base::Log("[4/6] Validating findings...");
  std::vector<std::string> paths;
  paths.reserve(changes.size());
  for (const scm::Change& ch : changes) paths.push_back(ch.FilePath);
  findings::ValidateAll(all, paths);
  mustTransition(StateValidated);
  auto valid = std::count_if(all.begin(), all.end(), [](const auto& f) {
    return f.Status == findings::kStatusValidated;
  });
  base::Logf("[4/6] Validation complete: {} valid findings", valid);

  base::Log("[5/6] Resolving anchors...");
  {
    // A secret is placed where the scan found it, not by a hint.
    std::vector<std::optional<findings::ResolvedAnchor>> placed;
    for (size_t i = 0; i < secretCount; ++i) placed.push_back(all[i].Resolved);
    anchors::ResolveAll(all, fileDiffs);
    for (size_t i = 0; i < secretCount; ++i) all[i].Resolved = placed[i];
  }
  mustTransition(StateAnchored);
  auto anchored = std::count_if(all.begin(), all.end(), [](const auto& f) {
    return f.Resolved.has_value() &&
           (f.Resolved->NewLine.has_value() || f.Resolved->OldLine.has_value());
  });
  base::Logf("[5/6] Anchor resolution complete: {} anchored findings",
             anchored);

  base::Log("[6/6] Deduplicating findings...");
  // Our own marked comments are matched by fingerprint when posting: the
  // title rule is for everyone else's.
  std::vector<scm::Comment> others;
  for (const scm::Comment& c : comments) {
    if (!self_ || !scm::WrittenBy(c, *self_) || !findings::HasMarker(c.Body)) {
      others.push_back(c);
    }
  }
  // Every secret stays a finding of its own, however alike their titles;
  // only one an earlier run already reported is skipped.
  std::vector<findings::Finding> kept;
  for (size_t i = 0; i < secretCount; ++i) {
    findings::Finding& f = all[i];
    if (SecretAlreadyReported(f, others)) {
      f.Status = findings::kStatusSkipped;
      f.InvalidReason = "matches existing comment";
    } else {
      kept.push_back(f);
    }
  }
  std::vector<findings::Finding> fromAgent(
      std::make_move_iterator(all.begin() +
                              static_cast<ptrdiff_t>(secretCount)),
      std::make_move_iterator(all.end()));
  appendAll(kept, findings::Deduplicate(fromAgent, others));
  mustTransition(StateDeduplicated);
  base::Logf("[6/6] Deduplication complete: {} final findings", kept.size());

  mustTransition(StateDone);

  ReviewResult result;
  result.Review = review;
  result.Findings = std::move(kept);
  if (!analysis->fileErrs.empty()) {
    result.FileErrors = std::move(analysis->fileErrs);
  }
  result.NotReviewed = std::move(notReviewed);
  result.Comments = comments;
  result.AnalyzedFiles = std::move(analysis->analyzed);
  result.Self = self_;
  return result;
}

base::Result<std::shared_ptr<const scm::Review>> PRReviewer::ReadChange(
    const base::Context& ctx, const scm::ReviewRef& ref) {
  base::Log(
      "[1/6] Bootstrapping: fetching MR metadata, diffs, and comments...");
  base::Result<std::shared_ptr<scm::Review>> review = scm_->GetReview(ctx, ref);
  // Every later stage reads the metadata; a client that answers without it
  // must not take the run down.
  if (review && *review == nullptr) {
    review = base::Fail("provider returned no review");
  }
  if (!review) {
    state_ = StateError;
    return base::Fail(base::Error::Wrap(
        "bootstrap", base::Error::Wrap("get review", review.error())));
  }
  read_ = std::move(*review);
  mustTransition(StateFetchedMR);
  if (onChangeRead_) onChangeRead_(*read_);
  return std::shared_ptr<const scm::Review>(read_);
}

base::Result<PRReviewer::Bootstrapped> PRReviewer::bootstrap(
    const base::Context& ctx, const scm::ReviewRef& ref) {
  Bootstrapped out;
  // Read once per review: a later Review asks the server again.
  out.review = std::move(read_);
  read_ = nullptr;

  base::Result<std::vector<scm::Change>> changes = scm_->ListChanges(ctx, ref);
  if (!changes) {
    return base::Fail(base::Error::Wrap("list changes", changes.error()));
  }
  out.changes = std::move(*changes);
  mustTransition(StateFetchedDiffs);

  base::Result<std::vector<scm::Comment>> comments =
      scm_->ListReviewComments(ctx, ref);
  if (!comments) {
    return base::Fail(base::Error::Wrap("list comments", comments.error()));
  }
  out.comments = std::move(*comments);
  mustTransition(StateFetchedComments);
  return out;
}

std::vector<scope::NotReviewed> PRReviewer::leaveOut(
    std::vector<scm::Change>& changes) const {
  std::vector<std::optional<std::string>> reasons(changes.size());
  std::vector<size_t> candidates;  // what the agent would analyse
  for (size_t i = 0; i < changes.size(); ++i) {
    const scm::Change& ch = changes[i];
    if (ch.Diff.empty() && !ch.Error.empty()) continue;  // a file error
    // A file the analysis leaves out anyway is not listed.
    if (!selected(ch)) continue;
    if (pathFilter_) {
      reasons[i] = pathFilter_->Reason({ch.FilePath, ch.OldPath, ch.Diff});
      if (reasons[i]) continue;
    }
    if (ch.Diff.empty()) continue;
    if (ch.Diff.size() > budget_.MaxFileBytes) {
      reasons[i] = std::string(scope::kOverFileBytes);
      continue;
    }
    candidates.push_back(i);
  }
  if (candidates.size() > budget_.MaxFiles) {
    std::vector<size_t> changed;
    changed.reserve(candidates.size());
    for (size_t i : candidates) {
      changed.push_back(scope::ChangedLines(changes[i].Diff));
    }
    const std::vector<bool> keep =
        scope::LargestFirst(changed, budget_.MaxFiles);
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (!keep[k]) reasons[candidates[k]] = std::string(scope::kFileBudget);
    }
  }

  std::vector<scope::NotReviewed> out;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!reasons[i]) continue;
    scm::Change& ch = changes[i];
    const scope::File file{ch.FilePath, ch.OldPath, ch.Diff};
    out.push_back(
        {std::string(scope::DisplayPath(file)), std::move(*reasons[i])});
    base::Logf("  Not reviewed: {} ({})", out.back().Path, out.back().Reason);
    std::string().swap(ch.Diff);
  }
  return out;
}

std::pair<std::vector<diff::FileDiff>, diff::ChangedLineMap>
PRReviewer::parseDiffs(const std::vector<scm::Change>& changes) {
  std::vector<diff::RawDiff> raw;
  for (const scm::Change& ch : changes) {
    if (ch.Diff.empty()) continue;
    raw.push_back(diff::RawDiff{.FilePath = ch.FilePath,
                                .OldPath = ch.OldPath,
                                .NewPath = ch.FilePath,
                                .Diff = ch.Diff});
  }
  // File by file: a diff that does not parse leaves only its own file
  // without lines for the findings; every other file is placed as usual.
  diff::ParsedDiffs parsed = diff::ParseEach(std::move(raw));
  for (const base::Error& err : parsed.Errors) {
    base::Logf("diff parse warning: {}", err.message());
  }
  std::vector<diff::FileDiff> fileDiffs = std::move(parsed.Files);
  diff::ChangedLineMap lineMap = diff::BuildChangedLineMap(fileDiffs);
  return {std::move(fileDiffs), std::move(lineMap)};
}

base::Result<PRReviewer::Analysis> PRReviewer::runAnalysis(
    const base::Context& ctx, const scm::ReviewRef& ref,
    const std::shared_ptr<scm::Review>& review,
    const std::vector<scm::Change>& changes,
    const std::vector<scm::Comment>& existingComments,
    const std::vector<diff::FileDiff>& fileDiffs) {
  size_t withDiff = static_cast<size_t>(std::count_if(
      changes.begin(), changes.end(),
      [&](const scm::Change& ch) { return !ch.Diff.empty() && selected(ch); }));
  size_t agentCount = std::min(static_cast<size_t>(parallel_), withDiff);
  if (agentCount > 1) {
    return runParallelAnalysis(ctx, ref, review, changes, existingComments,
                               fileDiffs, agentCount);
  }
  base::Log("  Starting Pi subprocess...");
  std::unique_ptr<pi::Agent> agent = agents_();
  if (base::Status st = agent->Start(ctx); !st) {
    return base::Fail(base::Error::Wrap("start pi", st.error()));
  }
  // The agent must not outlive the stage, whatever way it ends; stopping is
  // not bound to the review's deadline so that it always completes.
  struct StopOnExit {
    pi::Agent& agent;
    ~StopOnExit() { (void)agent.Stop(base::Context::Background()); }
  } stopOnExit{*agent};

  mustTransition(StatePiStarted);
  base::Log("  Pi subprocess started");
  base::Log("  Sending MR overview to LLM...");
  base::Result<pi::PromptMessage> overview = prompts_->BuildOverview(
      review, ref.Number, static_cast<int64_t>(existingComments.size()));
  if (!overview) {
    return base::Fail(base::Error::Wrap("build overview", overview.error()));
  }
  if (base::Status st = agent->Send(ctx, std::move(*overview)); !st) {
    return base::Fail(
        withAgentExit(*agent, base::Error::Wrap("send overview", st.error())));
  }
  // Whatever the agent made of the overview, the files are what count.
  (void)agent->DrainUntilAgentEnd(ctx);
  mustTransition(StateOverviewSent);
  base::Log("  MR overview sent");

  Analysis out;
  size_t fileNum = 0;
  size_t analyzed = 0;
  std::optional<base::Error> firstErr;
  for (const scm::Change& ch : changes) {
    if (ch.Diff.empty()) {
      if (!ch.Error.empty()) {
        base::Logf("  Error analyzing {}: {}", ch.FilePath, ch.Error);
        out.fileErrs.push_back(fmt::format("{}: {}", ch.FilePath, ch.Error));
      }
      continue;
    }
    if (!selected(ch)) continue;
    ++fileNum;
    base::Logf("  Analyzing file {}/{}: {}", fileNum, changes.size(),
               ch.FilePath);
    base::Result<std::vector<findings::Finding>> found =
        analyzeFile(ctx, *agent, review, ref.Number, ch);
    if (!found) {
      base::Logf("  Error analyzing {}: {}", ch.FilePath,
                 found.error().message());
      out.fileErrs.push_back(
          fmt::format("{}: {}", ch.FilePath, found.error().message()));
      if (!firstErr) {
        firstErr = base::Error(out.fileErrs.back(), found.error());
      }
      continue;
    }
    ++analyzed;
    out.analyzed.push_back(ch.FilePath);
    base::Logf("  Found {} findings in {}", found->size(), ch.FilePath);
    appendAll(out.perFile, std::move(*found));
  }
  // A review that got nothing from the agent is no review: it must not pass
  // for one with no findings.
  if (fileNum > 0 && analyzed == 0) {
    return base::Fail(withAgentExit(
        *agent,
        base::Error(fmt::format("none of {} files could be analyzed: {}",
                                fileNum, firstErr->message()),
                    *firstErr)));
  }
  mustTransition(StateFilesAnalyzed);

  base::Log("  Running cross-file analysis...");
  finishCrossFile(runCrossFile(ctx, *agent), out);
  return out;
}

base::Result<PRReviewer::Analysis> PRReviewer::runParallelAnalysis(
    const base::Context& parent, const scm::ReviewRef& ref,
    const std::shared_ptr<scm::Review>& review,
    const std::vector<scm::Change>& changes,
    const std::vector<scm::Comment>& existingComments,
    const std::vector<diff::FileDiff>& fileDiffs, size_t agentCount) {
  // An agent that cannot be started or given the overview ends the stage,
  // and its failure ends what the others are doing at once.
  base::Context ctx = base::Context::WithCancel(parent);
  std::mutex failMu;
  std::optional<base::Error> failure;
  auto fail = [&](base::Error err) {
    {
      std::lock_guard lock(failMu);
      if (!failure) failure = std::move(err);
    }
    ctx.Cancel();
  };

  base::Logf("  Starting {} Pi subprocesses...", agentCount);
  std::vector<std::unique_ptr<pi::Agent>> agents;
  for (size_t i = 0; i < agentCount; ++i) agents.push_back(agents_());
  // No agent outlives the stage, however it ends.
  struct StopAllOnExit {
    std::vector<std::unique_ptr<pi::Agent>>& agents;
    ~StopAllOnExit() {
      for (auto& agent : agents) (void)agent->Stop(base::Context::Background());
    }
  } stopAllOnExit{agents};

  onEachAgent(agentCount, [&](size_t i) {
    if (base::Status st = agents[i]->Start(ctx); !st)
      fail(base::Error::Wrap("start pi", st.error()));
  });
  if (failure) return base::Fail(*failure);
  mustTransition(StatePiStarted);
  base::Log("  Pi subprocesses started");

  base::Log("  Sending MR overview to LLM...");
  base::Result<pi::PromptMessage> overview = prompts_->BuildOverview(
      review, ref.Number, static_cast<int64_t>(existingComments.size()));
  if (!overview) {
    return base::Fail(base::Error::Wrap("build overview", overview.error()));
  }
  onEachAgent(agentCount, [&](size_t i) {
    if (base::Status st = agents[i]->Send(ctx, *overview); !st) {
      fail(withAgentExit(*agents[i],
                         base::Error::Wrap("send overview", st.error())));
      return;
    }
    (void)agents[i]->DrainUntilAgentEnd(ctx);
  });
  if (failure) return base::Fail(*failure);
  mustTransition(StateOverviewSent);
  base::Log("  MR overview sent");

  std::vector<size_t> queue;  // the changes with a diff, in order
  std::vector<char> queued(changes.size(), 0);
  for (size_t i = 0; i < changes.size(); ++i) {
    const scm::Change& ch = changes[i];
    if (!ch.Diff.empty()) {
      if (!selected(ch)) continue;
      queue.push_back(i);
      queued[i] = 1;
    } else if (!ch.Error.empty()) {
      base::Logf("  Error analyzing {}: {}", ch.FilePath, ch.Error);
    }
  }
  struct Outcome {
    base::Result<std::vector<findings::Finding>> found{
        std::vector<findings::Finding>{}};
    size_t agent = 0;
  };
  std::vector<Outcome> outcomes(changes.size());
  // Whether each agent's last file went well: the cross-file prompt goes to
  // one that is still answering.
  std::vector<char> answering(agentCount, 1);
  std::atomic<size_t> next{0};
  onEachAgent(agentCount, [&](size_t agent) {
    for (size_t k; (k = next.fetch_add(1)) < queue.size();) {
      const scm::Change& ch = changes[queue[k]];
      base::Logf("  Analyzing file {}/{}: {}", k + 1, changes.size(),
                 ch.FilePath);
      Outcome& outcome = outcomes[queue[k]];
      outcome.agent = agent;
      outcome.found = analyzeFile(ctx, *agents[agent], review, ref.Number, ch);
      answering[agent] = outcome.found.has_value();
      if (outcome.found) {
        base::Logf("  Found {} findings in {}", outcome.found->size(),
                   ch.FilePath);
      } else {
        base::Logf("  Error analyzing {}: {}", ch.FilePath,
                   outcome.found.error().message());
      }
    }
  });

  // Merged in file order, as one agent would have produced them.
  Analysis out;
  size_t analyzed = 0;
  std::optional<base::Error> firstErr;
  size_t firstErrAgent = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    const scm::Change& ch = changes[i];
    if (ch.Diff.empty()) {
      if (!ch.Error.empty())
        out.fileErrs.push_back(fmt::format("{}: {}", ch.FilePath, ch.Error));
      continue;
    }
    if (!queued[i]) continue;
    Outcome& outcome = outcomes[i];
    if (!outcome.found) {
      out.fileErrs.push_back(
          fmt::format("{}: {}", ch.FilePath, outcome.found.error().message()));
      if (!firstErr) {
        firstErr = base::Error(out.fileErrs.back(), outcome.found.error());
        firstErrAgent = outcome.agent;
      }
      continue;
    }
    ++analyzed;
    out.analyzed.push_back(ch.FilePath);
    appendAll(out.perFile, std::move(*outcome.found));
  }
  if (!queue.empty() && analyzed == 0) {
    return base::Fail(withAgentExit(
        *agents[firstErrAgent],
        base::Error(fmt::format("none of {} files could be analyzed: {}",
                                queue.size(), firstErr->message()),
                    *firstErr)));
  }
  mustTransition(StateFilesAnalyzed);

  // The cross-file agent has seen only some of the files: it is told what
  // the others found. The rest are stopped now.
  size_t crossAgent = 0;
  while (crossAgent + 1 < agentCount && !answering[crossAgent]) ++crossAgent;
  for (size_t i = 0; i < agentCount; ++i) {
    if (i != crossAgent) (void)agents[i]->Stop(base::Context::Background());
  }
  base::Log("  Running cross-file analysis...");
  finishCrossFile(runCrossFile(ctx, *agents[crossAgent],
                               foundSoFarList(out.perFile, fileDiffs)),
                  out);
  return out;
}

// A failed cross-file step costs only its own findings: the per-file ones
// stand, and the failure is reported as a file error.
void PRReviewer::finishCrossFile(
    base::Result<std::vector<findings::Finding>> cross, Analysis& out) {
  if (cross) {
    out.crossFile = std::move(*cross);
  } else {
    base::Logf("  Cross-file analysis error: {}", cross.error().message());
    out.fileErrs.push_back(
        fmt::format("cross-file: {}", cross.error().message()));
  }
  base::Logf("  Cross-file analysis complete: {} findings",
             out.crossFile.size());
  mustTransition(StateCrossFileAnalyzed);
}

base::Result<std::vector<findings::Finding>> PRReviewer::analyzeFile(
    const base::Context& ctx, pi::Agent& agent,
    const std::shared_ptr<scm::Review>& review, int64_t mrNumber,
    const scm::Change& ch) {
  std::vector<std::string> checklist;
  for (ChecklistItem& item : ForFile(ch.FilePath)) {
    checklist.push_back(std::move(item.Item));
  }
  // No file content is fetched: the diff stands in for the full content.
  base::Result<pi::PromptMessage> prompt = prompts_->BuildFileAnalysis(
      review, mrNumber, ch.FilePath, ch.Diff, ch.Diff, checklist);
  if (!prompt)
    return base::Fail(base::Error::Wrap("build prompt", prompt.error()));
  bool cut = false;
  prompt->Message += instructions_.For(ch.FilePath, &cut);
  if (cut) {
    base::Logf("  Instructions for {} cut to {} bytes", ch.FilePath,
               scope::kMaxInstructionBytes);
  }
  if (base::Status st = agent.Send(ctx, std::move(*prompt)); !st) {
    return base::Fail(
        base::Error::Wrap("send prompt", causeOf(ctx, st.error())));
  }
  std::string path = ch.FilePath;
  base::Result<pi::PhaseResult> result = WaitForResult(
      ctx, agent,
      [path](const std::string& msg) { base::Logf("  [{}] {}", path, msg); });
  if (!result) {
    return base::Fail(base::Error::Wrap("wait for result", result.error()));
  }
  return convertFindings(*result);
}

base::Result<std::vector<findings::Finding>> PRReviewer::runCrossFile(
    const base::Context& ctx, pi::Agent& agent, const std::string& foundSoFar) {
  pi::PromptMessage prompt = prompts_->BuildCrossFile(
      foundSoFar.empty() ? std::string(kCrossFileInstruction)
                         : kCrossFileInstruction + ("\n\n" + foundSoFar));
  if (base::Status st = agent.Send(ctx, std::move(prompt)); !st) {
    return base::Fail(
        base::Error::Wrap("send cross-file prompt", causeOf(ctx, st.error())));
  }
  base::Result<pi::PhaseResult> result = WaitForResult(
      ctx, agent,
      [](const std::string& msg) { base::Logf("  [cross-file] {}", msg); });
  if (!result) {
    return base::Fail(
        base::Error::Wrap("wait for cross-file result", result.error()));
  }
  return convertFindings(*result);
}

base::Result<pi::PhaseResult> PRReviewer::WaitForResult(
    const base::Context& ctx, pi::Agent& agent, pi::LogFunc progress) {
  base::Result<pi::PhaseResult> result = agent.WaitForPhaseResultWithProgress(
      ctx, progressInterval_, std::move(progress));
  if (!result) return base::Fail(causeOf(ctx, result.error()));
  return result;
}

}  // namespace review
