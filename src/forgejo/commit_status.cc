// Commit statuses on Forgejo: POST /repos/{owner}/{repo}/statuses/{sha}.
#include "scm/commit_status.h"

#include <fmt/format.h>

#include "base/url_escape.h"
#include "forgejo/client.h"

namespace forgejo {
namespace {

// Forgejo has no state for a stopped run: it shows as an error.
std::string_view StateWord(scm::CommitState state) {
  // kError and kCanceled share one word, so Forgejo shows the two alike.
  switch (state) {
    case scm::CommitState::kPending:
      return "pending";
    case scm::CommitState::kSuccess:
      return "success";
    case scm::CommitState::kFailure:
      return "failure";
    case scm::CommitState::kError:
    case scm::CommitState::kCanceled:
      return "error";
  }
  // Only a value outside the listed enumerators, such as one cast from an integer, gets here; it
  // also falls back to "error".
  return "error";
}

}  // namespace

base::Status Client::SetCommitStatus(const base::Context& ctx,
                                     const scm::ReviewRef& ref,
                                     std::string_view sha,
                                     const scm::CommitStatus& status) {
  nlohmann::ordered_json payload = {
      {"state", std::string(StateWord(status.State))},
      {"context", status.Name},
      {"description", status.Description}};
  // target_url is added only when set, so an empty URL leaves the key out rather than sending an
  // empty string.
  if (!status.TargetURL.empty()) payload["target_url"] = status.TargetURL;
  // The sha is path-escaped as a single segment. No decoder is passed, so only the returned status
  // tells the caller whether the post worked.
  return transport_->doJSON(
      ctx, "POST",
      RepoURL(ref.Owner, ref.Repo,
              fmt::format("/statuses/{}", base::PathEscape(sha))),
      &payload, nullptr);
}

}  // namespace forgejo
