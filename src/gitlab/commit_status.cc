// Commit statuses on GitLab: POST /projects/:id/statuses/:sha. The status
// becomes a job of the commit's newest pipeline (the merge-request pipeline
// when the job runs in one), or of a new external pipeline.
#include "scm/commit_status.h"

#include <fmt/format.h>

#include <chrono>

#include "base/url_escape.h"
#include "gitlab/client.h"

namespace gitlab {
namespace {

// GitLab answers 409 while another update of the same commit's statuses is
// under way; a short wait and a new attempt is what it asks for.
constexpr int kConflictAttempts = 3;
constexpr auto kConflictPause = std::chrono::milliseconds(500);

std::string_view StateWord(scm::CommitState state) {
  switch (state) {
    case scm::CommitState::kPending:
      return "pending";
    case scm::CommitState::kSuccess:
      return "success";
    case scm::CommitState::kFailure:
    case scm::CommitState::kError:
      return "failed";
    case scm::CommitState::kCanceled:
      return "canceled";
  }
  return "failed";
}

}  // namespace

base::Status Client::SetCommitStatus(const base::Context& ctx,
                                     const scm::ReviewRef& ref,
                                     std::string_view sha,
                                     const scm::CommitStatus& status) {
  nlohmann::ordered_json payload = {
      {"state", std::string(StateWord(status.State))},
      {"name", status.Name},
      {"description", status.Description}};
  if (!status.TargetURL.empty()) payload["target_url"] = status.TargetURL;
  const std::string url = transport_->apiURL(
      fmt::format("/projects/{}/statuses/{}", base::PathEscape(ref.ProjectID),
                  base::PathEscape(sha)));
  for (int attempt = 1;; ++attempt) {
    base::Status st =
        transport_->doJSON(ctx, "POST", url, &payload,
                           [](const nlohmann::json&) { return base::Ok(); });
    const auto* api = st ? nullptr : st.error().As<scm::APIError>();
    if (st || api == nullptr || api->StatusCode != 409 ||
        attempt == kConflictAttempts || !ctx.SleepFor(kConflictPause)) {
      return st;
    }
  }
}

}  // namespace gitlab
