/*
 * Reads and writes a pull request's comments through the Forgejo API, each call going through
 * transport_->doJSON against a path built by RepoURL from owner, repo and the issue or pull index.
 * Listing decodes the response into a vector and returns it. Posting an inline review first checks
 * its inputs locally, then sends a one-comment review. Posting a summary sends a bare body. For
 * both posts the decoded reply is only parsed and then dropped, so the caller gets back only the
 * status.
 */
#include <utility>

#include "fmt/core.h"
#include "forgejo/client.h"
#include "forgejo/wire.h"

namespace forgejo {

base::Result<std::vector<ExistingComment>> Client::ListComments(
    const base::Context& ctx, std::string_view owner, std::string_view repo,
    int64_t index) {
  std::vector<ExistingComment> comments;
  // The decoder callback runs inside doJSON and fills the local vector through the reference
  // capture.
  auto st = transport_->doJSON(
      ctx, "GET",
      RepoURL(owner, repo, fmt::format("/issues/{}/comments", index)), nullptr,
      [&](const nlohmann::json& j) {
        return DecodeExistingComments(j, comments);
      });
  // On failure the partly filled vector is dropped and only the error comes back.
  if (!st) return base::Fail(st.error());
  return comments;
}

base::Status Client::PostInlineReviewComment(
    const base::Context& ctx, std::string_view owner, std::string_view repo,
    int64_t index, std::string_view commitID, ForgejoPosition position,
    std::string_view body) {
  // These checks fail before any request is sent: a path, at least one of the two positions, and a
  // commit ID are all required.
  if (position.Path.empty()) return base::Fail("position path is required");
  if (!position.NewPosition && !position.OldPosition) {
    return base::Fail("either new_position or old_position is required");
  }
  if (commitID.empty()) return base::Fail("commit ID is required");

  CreatePullReviewPayload payload;
  payload.Event = "COMMENT";
  payload.Body = "Automated inline review";
  payload.CommitID = std::string(commitID);
  // The path can be moved out because position was taken by value.
  payload.Comments.push_back(
      createPullReviewComment{std::move(position.Path), std::string(body),
                              position.NewPosition, position.OldPosition});
  nlohmann::ordered_json json = EncodePayload(payload);

  PullReview review;
  // The reply is decoded into review only to check that it parses; review itself is never
  // returned.
  return transport_->doJSON(
      ctx, "POST",
      RepoURL(owner, repo, fmt::format("/pulls/{}/reviews", index)), &json,
      [&](const nlohmann::json& j) { return DecodePullReview(j, review); });
}

base::Status Client::PostSummaryComment(const base::Context& ctx,
                                        std::string_view owner,
                                        std::string_view repo, int64_t index,
                                        std::string_view body) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["body"] = std::string(body);
  ExistingComment comment;
  return transport_->doJSON(
      ctx, "POST",
      RepoURL(owner, repo, fmt::format("/issues/{}/comments", index)), &json,
      [&](const nlohmann::json& j) {
        return DecodeExistingComment(j, comment);
      });
}

}  // namespace forgejo
