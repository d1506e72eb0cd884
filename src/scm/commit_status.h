// A commit status that marks a change's head commit in the server's
// pipeline view: what a CI job sets when it wants its verdict shown beside
// the change. Both provider clients implement it beside scm::Client; like
// the client, an implementation is used by one thread at a time.
#ifndef ORVIK_SCM_COMMIT_STATUS_H_
#define ORVIK_SCM_COMMIT_STATUS_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "scm/types.h"

namespace scm {

// What the status says. Each provider has its own words: GitLab pending,
// success, failed (Failure and Error), canceled; Forgejo pending, success,
// failure, error (Error and Canceled).
enum class CommitState {
  kPending,   // the review is under way
  kSuccess,   // reviewed; nothing fails the job
  kFailure,   // reviewed; findings fail the job
  kError,     // the review could not be completed
  kCanceled,  // the run was stopped
};

struct CommitStatus {
  CommitState State = CommitState::kPending;
  // The status's label, which the next status of the same label replaces.
  std::string Name;
  // One line; the servers keep at most 255 characters.
  std::string Description;
  // Where the status links to; empty for none.
  std::string TargetURL;
};

class CommitStatuses {
 public:
  virtual ~CommitStatuses() = default;

  // Sets `status` on commit `sha` of the change's repository.
  virtual base::Status SetCommitStatus(const base::Context& ctx,
                                       const ReviewRef& ref,
                                       std::string_view sha,
                                       const CommitStatus& status) = 0;
};

}  // namespace scm

#endif  // ORVIK_SCM_COMMIT_STATUS_H_
