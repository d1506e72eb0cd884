// The commit status of one run (--status): "pending" on the change's head
// commit once the review has read the change, then the verdict. A status
// that cannot be set costs one warning line and nothing else: it never fails
// the run nor changes its exit status. Main thread only.
#ifndef ORVIK_CMD_COMMIT_STATUS_H_
#define ORVIK_CMD_COMMIT_STATUS_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "scm/commit_status.h"
#include "scm/types.h"

namespace cmd {

// The label every status of ours carries, so that each run replaces the
// last one's.
inline constexpr std::string_view kStatusName = "orvik-review";

class StatusReporter {
 public:
  // `statuses` may be null (the provider sets none): the reporter then only
  // warns once. `targetURL` (may be empty) is where each status links to.
  StatusReporter(scm::CommitStatuses* statuses, scm::ReviewRef ref,
                 std::string targetURL);

  // Sets "pending" on `sha` under `ctx` (and a short deadline of its own).
  void Started(const base::Context& ctx, std::string_view sha);

  // Sets the run's last status on the commit Started was given; nothing when
  // Started was not called. Sent under a fresh short deadline, so that a
  // stopped run still takes its "pending" back.
  void Finished(scm::CommitState state, std::string description);

 private:
  void Set(const base::Context& ctx, scm::CommitState state,
           std::string description);

  scm::CommitStatuses* statuses_;
  scm::ReviewRef ref_;
  std::string targetURL_;
  std::string sha_;
};

}  // namespace cmd

#endif  // ORVIK_CMD_COMMIT_STATUS_H_
