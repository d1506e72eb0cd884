/*
 * Sets a run's commit status through a CommitStatuses that may be null. Started records the head
 * commit and sends pending; Finished sends the verdict to that same commit. Set is the one place
 * that sends: each request gets a 15 second deadline on top of the caller's context, and a failure
 * only logs a warning.
 */
#include "cmd/commit_status.h"

#include <chrono>
#include <utility>

#include "base/log.h"

namespace cmd {
namespace {

// Long enough for a slow server and the request pacer, short enough that a
// hanging server cannot hold the job.
constexpr auto kStatusTimeout = std::chrono::seconds(15);

// Each enumerator has a case; a value outside the enum falls through to "error".
std::string_view Word(scm::CommitState state) {
  switch (state) {
    case scm::CommitState::kPending:
      return "pending";
    case scm::CommitState::kSuccess:
      return "success";
    case scm::CommitState::kFailure:
      return "failure";
    case scm::CommitState::kError:
      return "error";
    case scm::CommitState::kCanceled:
      return "canceled";
  }
  return "error";
}

}  // namespace

StatusReporter::StatusReporter(scm::CommitStatuses* statuses,
                               scm::ReviewRef ref, std::string targetURL)
    : statuses_(statuses),
      ref_(std::move(ref)),
      targetURL_(std::move(targetURL)) {}

void StatusReporter::Started(const base::Context& ctx, std::string_view sha) {
  if (sha.empty()) {
    base::Log(
        "Warning: commit status not set: the server named no head commit");
    return;
  }
  sha_ = sha;
  Set(ctx, scm::CommitState::kPending, "review in progress");
}

void StatusReporter::Finished(scm::CommitState state, std::string description) {
  // An empty sha_ means Started never recorded a commit, so there is no pending status to replace.
  if (sha_.empty()) return;
  Set(base::Context::Background(), state, std::move(description));
}

void StatusReporter::Set(const base::Context& ctx, scm::CommitState state,
                         std::string description) {
  if (statuses_ == nullptr) {
    // Warns only on the pending call, so a run without commit statuses logs one line, not two.
    if (state == scm::CommitState::kPending) {
      base::Logf("Warning: commit status not set: {} has no commit statuses",
                 ref_.Provider);
    }
    return;
  }
  const base::Context bounded = base::Context::WithTimeout(ctx, kStatusTimeout);
  base::Status st = statuses_->SetCommitStatus(
      bounded, ref_, sha_,
      scm::CommitStatus{.State = state,
                        .Name = std::string(kStatusName),
                        .Description = description,
                        .TargetURL = targetURL_});
  bounded.Cancel();
  if (!st) {
    base::Logf("Warning: cannot set commit status {} on {}: {}", Word(state),
               sha_.substr(0, 12), st.error().message());
    return;
  }
  base::Logf("Commit status {}: {} ({})", kStatusName, Word(state),
             description);
}

}  // namespace cmd
