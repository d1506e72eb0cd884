// Posting to a merge request: inline discussions, summary notes, code
// suggestions, replies and resolving discussions.
#include <fmt/format.h>

#include <utility>

#include "base/url_escape.h"
#include "gitlab/client.h"
#include "gitlab/wire.h"

namespace gitlab {

// Opens a new discussion anchored to a diff position and returns only the status. The position is
// taken by value so defaults and commit refs can be filled in without touching the caller's copy.
// A null mr fails before any request is made.
base::Status Client::PostInlineDiscussion(const base::Context& ctx,
                                          const models::MergeRequest* mr,
                                          models::GitLabPosition position,
                                          std::string_view body) {
  if (mr == nullptr) return base::Fail("merge request is required");
  if (position.PositionType.empty()) position.PositionType = "text";
  if (position.BaseSHA.empty() || position.StartSHA.empty() ||
      position.HeadSHA.empty()) {
    // A partial set of commits would place the comment against the wrong
    // diff version; take all three from the server's current answer.
    auto refs = GetMRDiffRefs(ctx, mr->ProjectID, mr->IID);
    if (!refs) {
      return base::Fail(
          base::Error::Wrap("failed to load diff refs", refs.error()));
    }
    // All three are overwritten, including any the caller did set, so a position with only stale
    // head and base commits gets the server's three. When the server reports no diff refs, the
    // tests show empty strings being posted here.
    position.BaseSHA = refs->BaseSHA;
    position.StartSHA = refs->StartSHA;
    position.HeadSHA = refs->HeadSHA;
  }
  // Key order comes from models::ToJSON, which puts position before body. The tests show empty
  // paths and unset lines left out, while empty commit keys are kept.
  nlohmann::ordered_json payload = models::ToJSON(
      models::InlineDiscussionPayload{std::move(position), std::string(body)});
  // The reply is decoded only so that a non-JSON answer fails the call; nothing from it is
  // returned.
  gitlabDiscussion answer;
  return transport_->doJSON(ctx, "POST",
                            MrURL(mr->ProjectID, mr->IID, "/discussions"),
                            &payload, Into(&answer));
}

// Posts a plain merge request note with no diff position. As with inline discussions, the decoded
// note is dropped and only the status is returned.
base::Status Client::PostSummaryComment(const base::Context& ctx,
                                        const models::MergeRequest* mr,
                                        std::string_view body) {
  if (mr == nullptr) return base::Fail("merge request is required");
  nlohmann::ordered_json payload = {{"body", std::string(body)}};
  gitlabNote answer;
  return transport_->doJSON(ctx, "POST",
                            MrURL(mr->ProjectID, mr->IID, "/notes"), &payload,
                            Into(&answer));
}

// Unlike PostInlineDiscussion, this always fetches the diff refs before posting and builds the
// body by hand, with only the new-side path and line. It returns the new discussion's ID and its
// first note's ID, with the position echoed from the refs and arguments rather than read back from
// the server.
base::Result<models::SuggestionResponse> Client::PostCodeSuggestion(
    const base::Context& ctx, std::string_view projectID, int64_t mrIID,
    std::string_view filePath, int64_t line, std::string_view body,
    std::string_view positionType) {
  auto refs = GetMRDiffRefs(ctx, projectID, mrIID);
  if (!refs) {
    return base::Fail(
        base::Error::Wrap("failed to get diff refs for MR", refs.error()));
  }
  // The same defaulted type goes into both the request and the result, so the two agree.
  std::string type = positionType.empty() ? "text" : std::string(positionType);
  // Keys in sorted order, as for every body of these operations.
  nlohmann::ordered_json position = nlohmann::ordered_json::object();
  position["base_sha"] = refs->BaseSHA;
  position["head_sha"] = refs->HeadSHA;
  position["new_line"] = line;
  position["new_path"] = std::string(filePath);
  position["position_type"] = type;
  position["start_sha"] = refs->StartSHA;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["body"] = std::string(body);
  payload["position"] = std::move(position);

  gitlabDiscussion answer;
  if (auto st = transport_->doJSON(ctx, "POST",
                                   MrURL(projectID, mrIID, "/discussions"),
                                   &payload, Into(&answer));
      !st) {
    return base::Fail(st.error());
  }
  // The discussion already exists on the server at this point, but with no note there is no note
  // ID to return, so the call still fails.
  if (answer.Notes.empty()) {
    return base::Fail("discussion created without notes");
  }
  return models::SuggestionResponse{
      answer.ID, answer.Notes.front().ID, std::string(body),
      models::SuggestionPosition{refs->BaseSHA, refs->StartSHA, refs->HeadSHA,
                                 type, std::string(filePath), line}};
}

// Adds a note to an existing discussion. The ID is path-escaped for the URL, so "6a9c1750/b 7"
// becomes "6a9c1750%2Fb%207", while the result carries it unescaped; the rest of the result is
// taken from the created note.
base::Result<models::ReplyToDiscussionResponse> Client::ReplyToDiscussion(
    const base::Context& ctx, std::string_view projectID, int64_t mrIID,
    std::string_view discussionID, std::string_view body) {
  nlohmann::ordered_json payload = {{"body", std::string(body)}};
  gitlabNote note;
  if (auto st =
          transport_->doJSON(ctx, "POST",
                             MrURL(projectID, mrIID,
                                   fmt::format("/discussions/{}/notes",
                                               base::PathEscape(discussionID))),
                             &payload, Into(&note));
      !st) {
    return base::Fail(st.error());
  }
  return models::ReplyToDiscussionResponse{
      note.ID, std::string(discussionID), std::move(note.Body),
      models::Author{std::move(note.Author.Name),
                     std::move(note.Author.Username)},
      note.CreatedAt};
}

base::Result<models::ResolveCommentResponse> Client::ResolveComment(
    const base::Context& ctx, std::string_view projectID, int64_t mrIID,
    std::string_view discussionID, bool resolved) {
  nlohmann::ordered_json payload = {{"resolved", resolved}};
  gitlabDiscussion answer;
  if (auto st = transport_->doJSON(
          ctx, "PUT",
          MrURL(projectID, mrIID,
                "/discussions/" + base::PathEscape(discussionID)),
          &payload, Into(&answer));
      !st) {
    return base::Fail(st.error());
  }
  models::ResolveCommentResponse out;
  out.ID = std::move(answer.ID);
  // Reports the flag that was requested, not the one in the answer. The tests return resolved true
  // for a request of false and expect false here.
  out.Resolved = resolved;
  // ResolvedBy is the author of the discussion's first note. With no notes it stays
  // default-constructed, and the tests see an empty name.
  if (!answer.Notes.empty()) {
    out.ResolvedBy = models::Author{answer.Notes.front().Author.Name,
                                    answer.Notes.front().Author.Username};
  }
  return out;
}

}  // namespace gitlab
