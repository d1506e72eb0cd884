// The review engine: one PRReviewer runs one review of one change, from the
// provider data through the agent analysis to the final, deduplicated list of
// findings, logging six stages on the way. A reviewer is used from one thread;
// the agent client it starts runs worker threads of its own.
#ifndef ORVIK_REVIEW_REVIEWER_H_
#define ORVIK_REVIEW_REVIEWER_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diff/line_map.h"
#include "diff/parser.h"
#include "findings/finding.h"
#include "pi/agent.h"
#include "pi/rpc_client.h"
#include "review/prompt_builder.h"
#include "review/state_machine.h"
#include "scm/history.h"
#include "scm/types.h"
#include "scope/budget.h"
#include "scope/filter.h"
#include "scope/instructions.h"
#include "secrets/scanner.h"

namespace review {

// What a successful review hands to output or posting. The dry-run JSON file
// writes it under the field names.
struct ReviewResult {
  std::shared_ptr<scm::Review> Review;
  // Everything deduplication kept, in analysis order, valid or not, each
  // with its resolved anchor.
  std::vector<findings::Finding> Findings;
  // nullopt when the analysis recorded no file error (written as null);
  // otherwise the errors in the order they arose.
  std::optional<std::vector<std::string>> FileErrors;
  // The files the scope rules left out, in the order of the change, each
  // with its reason; the dry-run JSON writes it only when not empty.
  std::vector<scope::NotReviewed> NotReviewed;

  // Not written anywhere: what posting needs to carry the review on from an
  // earlier run. The change's comments as bootstrap read them, the files
  // the agent analysed without error, and the token's user when known.
  std::vector<scm::Comment> Comments;
  std::vector<std::string> AnalyzedFiles;
  std::optional<scm::User> Self;
};

// The interval at which a wait for the agent's phase result logs progress.
inline constexpr std::chrono::seconds kProgressInterval{20};

// Sent as the cross-file prompt: the agent is asked about the change as a
// whole after every file has had its turn.
extern const char kCrossFileInstruction[];

class PRReviewer {
 public:
  // `client` is owned by the caller and must outlive the reviewer; `agents`
  // makes the agent of each analysis stage.
  PRReviewer(scm::Client& client, pi::AgentFactory agents,
             std::unique_ptr<PromptBuilder> prompts);

  PRReviewer(PRReviewer&&) = default;
  PRReviewer& operator=(PRReviewer&&) = default;

  // Runs the six stages under `ctx`. Fails when bootstrap fails
  // ("bootstrap: ..."), or the agent cannot be started or given the overview,
  // or the change has files to analyse and none of them could be
  // ("analysis: ...", with how the agent ended and its last standard-error
  // lines). Single files that cannot be analysed end up in FileErrors.
  base::Result<ReviewResult> Review(const base::Context& ctx,
                                    scm::ReviewRef ref);

  // The first step of Review on its own, for a caller that needs the
  // change's metadata (its target branch) before the review goes on: Review
  // then uses what this read instead of asking again. Fails like Review
  // ("bootstrap: get review: ...").
  base::Result<std::shared_ptr<const scm::Review>> ReadChange(
      const base::Context& ctx, const scm::ReviewRef& ref);

  // From now on every added line is scanned for secrets before any prompt is
  // sent: each secret becomes a critical finding on its line, and the agents
  // receive "[REDACTED SECRET]" wherever `scanner` finds one in a prompt.
  void EnableSecretScan(secrets::Scanner scanner);

  // The token's user: comments `self` wrote that end with one of our
  // markers are matched by fingerprint when posting, so the title rule of
  // deduplication leaves them out.
  void setSelf(scm::User self) { self_ = std::move(self); }

  // Only the changed files in `paths` are analysed; the overview still
  // covers the whole change.
  void analyzeOnly(std::vector<std::string> paths) { only_ = std::move(paths); }

  // Decides which files to analyse once bootstrap has read the change and
  // its comments: a list narrows the analysis as analyzeOnly does, nothing
  // analyses every file. Runs on the reviewer's thread, under the review's
  // context.
  using ScopeFunc = std::function<std::optional<std::vector<std::string>>(
      const base::Context& ctx, const scm::Review& review,
      const std::vector<scm::Change>& changes,
      const std::vector<scm::Comment>& comments)>;
  void setScope(ScopeFunc scope) { scope_ = std::move(scope); }
  // Files `filter` gives a reason for are not analysed; each is logged and
  // listed in the result's NotReviewed. Without a filter every file with a
  // diff is analysed.
  void setPathFilter(scope::Filter filter) { pathFilter_ = std::move(filter); }
  // Files over `budget` are not analysed either, and are listed the same
  // way; the default budget has no limits.
  void setBudget(scope::Budget budget) { budget_ = budget; }

  // Each file's prompt ends with what `instructions` has for its path; with
  // none (the default) prompts are the builder's alone.
  void setInstructions(scope::Instructions instructions) {
    instructions_ = std::move(instructions);
  }

  // Called once the change's metadata is read (its head commit known), on
  // the reviewing thread, before its files are fetched.
  void OnChangeRead(std::function<void(const scm::Review&)> callback) {
    onChangeRead_ = std::move(callback);
  }

  const ReviewState& state() const { return state_; }
  // File errors of the last analysis stage that completed.
  const std::vector<std::string>& FileErrors() const { return fileErrs_; }

  // Up to `n` agents analyse the files at once, each taking the next file
  // when it is done with one; 1 (the default) runs one agent for every
  // prompt in turn.
  void setParallel(int n) { parallel_ = std::max(1, n); }

  // Tests shorten the pause between the agent-wait progress lines.
  void SetProgressIntervalForTesting(std::chrono::nanoseconds interval) {
    progressInterval_ = interval;
  }

 private:
  struct Bootstrapped {
    std::shared_ptr<scm::Review> review;
    std::vector<scm::Change> changes;
    std::vector<scm::Comment> comments;
  };
  struct Analysis {
    std::vector<findings::Finding> perFile;
    std::vector<findings::Finding> crossFile;
    std::vector<std::string> fileErrs;
    std::vector<std::string> analyzed;
  };

  base::Result<Bootstrapped> bootstrap(const base::Context& ctx,
                                       const scm::ReviewRef& ref);
  std::pair<std::vector<diff::FileDiff>, diff::ChangedLineMap> parseDiffs(
      const std::vector<scm::Change>& changes);
  base::Result<Analysis> runAnalysis(
      const base::Context& ctx, const scm::ReviewRef& ref,
      const std::shared_ptr<scm::Review>& review,
      const std::vector<scm::Change>& changes,
      const std::vector<scm::Comment>& existingComments,
      const std::vector<diff::FileDiff>& fileDiffs);
  // runAnalysis with `agentCount` agents: each gets the overview, then they
  // take the files from one queue; the cross-file prompt goes to one of
  // them, with a list of what the others found.
  base::Result<Analysis> runParallelAnalysis(
      const base::Context& ctx, const scm::ReviewRef& ref,
      const std::shared_ptr<scm::Review>& review,
      const std::vector<scm::Change>& changes,
      const std::vector<scm::Comment>& existingComments,
      const std::vector<diff::FileDiff>& fileDiffs, size_t agentCount);
  base::Result<std::vector<findings::Finding>> analyzeFile(
      const base::Context& ctx, pi::Agent& agent,
      const std::shared_ptr<scm::Review>& review, int64_t mrNumber,
      const scm::Change& ch);
  // Records the cross-file answer, or its failure as a file error.
  void finishCrossFile(base::Result<std::vector<findings::Finding>> cross,
                       Analysis& out);
  // `foundSoFar`, when not empty, follows the instruction in the prompt.
  base::Result<std::vector<findings::Finding>> runCrossFile(
      const base::Context& ctx, pi::Agent& agent,
      const std::string& foundSoFar = {});
  // Waits for the agent's phase result to the prompt just sent.
  base::Result<pi::PhaseResult> WaitForResult(const base::Context& ctx,
                                              pi::Agent& agent,
                                              pi::LogFunc progress);
  // Applies the path filter and the budget to the files the analysis would
  // cover: logs each file left out, empties its diff so that no agent sees
  // it, and lists it with its reason, in the change's order.
  std::vector<scope::NotReviewed> leaveOut(
      std::vector<scm::Change>& changes) const;
  // Whether `ch` is one of the files to analyse.
  bool selected(const scm::Change& ch) const;
  // Moves along the transition table; a refused move is logged and ignored.
  void mustTransition(const ReviewState& next);

  scm::Client* scm_;
  pi::AgentFactory agents_;
  std::unique_ptr<PromptBuilder> prompts_;
  ReviewState state_;
  std::vector<std::string> fileErrs_;
  std::chrono::nanoseconds progressInterval_ = kProgressInterval;
  int parallel_ = 1;
  std::shared_ptr<const secrets::Scanner> secrets_;  // null: no secret scan
  std::optional<scm::User> self_;
  std::optional<std::vector<std::string>> only_;
  ScopeFunc scope_;
  std::optional<scope::Filter> pathFilter_;
  scope::Budget budget_;
  scope::Instructions instructions_;
  std::shared_ptr<scm::Review> read_;  // set by ReadChange
  std::function<void(const scm::Review&)> onChangeRead_;
};

// A reviewer in state "start" that runs the Pi agent with `piCfg` and builds
// its prompts with the Pi builders.
PRReviewer New(scm::Client& client, const pi::Config& piCfg);

// The agent's findings as the system's own records: status "reported", no ID,
// no resolution, every text unchanged.
std::vector<findings::Finding> convertFindings(const pi::PhaseResult& result);

}  // namespace review

#endif  // ORVIK_REVIEW_REVIEWER_H_
