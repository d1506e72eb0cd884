// The GitLab client: reads a merge request with its changed files, diffs and
// comments over REST API v4, posts inline discussions and summary notes, and
// offers further merge-request operations. Every request goes through the
// shared transport (pacing, retries on 429, APIError). A Client is used by one
// thread at a time; Close may be called from any thread.
#ifndef ORVIK_GITLAB_CLIENT_H_
#define ORVIK_GITLAB_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitlab/models/types.h"
#include "scm/commit_status.h"
#include "scm/history.h"
#include "scm/repository_files.h"
#include "scm/transport.h"
#include "scm/types.h"

namespace gitlab {

using Config = scm::TransportConfig;

// The server's diff references of a merge request.
struct gitlabDiffRef {
  std::string BaseSHA;
  std::string StartSHA;
  std::string HeadSHA;
};

class Client : public scm::Client,
               public scm::ReviewHistory,
               public scm::CommitStatuses,
               public scm::RepositoryFiles {
 public:
  explicit Client(std::unique_ptr<scm::Transport> transport);
  ~Client() override;

  const std::string& BaseURL() const { return transport_->BaseURL(); }

  // Stops the pacer; later requests fail with "rate limiter stopped".
  void Close() override;

  // scm::Client. Each fetches the merge request afresh. A changed file for
  // which no page of the diffs holds an entry gets an empty Diff and an
  // Error saying so.
  base::Result<std::shared_ptr<scm::Review>> GetReview(
      const base::Context& ctx, scm::ReviewRef ref) override;
  base::Result<std::vector<scm::Change>> ListChanges(
      const base::Context& ctx, const scm::ReviewRef& ref) override;
  base::Result<std::vector<scm::Comment>> ListReviewComments(
      const base::Context& ctx, const scm::ReviewRef& ref) override;

  // scm::ReviewHistory. Compare asks the repository compare endpoint twice:
  // `to`..`from` must hold no commit (so `from` is an ancestor), then
  // `from`..`to` lists the files; a compare that timed out on the server
  // fails. EditComment replaces a merge-request note; ResolveThread replies
  // to the discussion, then resolves it.
  base::Result<scm::User> CurrentUser(const base::Context& ctx) override;
  base::Result<scm::Comparison> Compare(const base::Context& ctx,
                                        const scm::ReviewRef& ref,
                                        std::string_view from,
                                        std::string_view to) override;
  base::Status EditComment(const base::Context& ctx, const scm::ReviewRef& ref,
                           int64_t commentID, std::string_view body) override;
  bool CanResolveThreads() const override { return true; }
  base::Status ResolveThread(const base::Context& ctx,
                             const scm::ReviewRef& ref,
                             std::string_view threadID,
                             std::string_view note) override;

  // scm::CommitStatuses: POST /projects/:id/statuses/:sha with the status's
  // name; failure and error are both "failed". A 409 (another update of the
  // commit under way) is tried again twice, half a second apart.
  base::Status SetCommitStatus(const base::Context& ctx,
                               const scm::ReviewRef& ref, std::string_view sha,
                               const scm::CommitStatus& status) override;

  // scm::RepositoryFiles: GET /projects/:id/repository/files/:path/raw at
  // the branch; a 404 is no file.
  base::Result<std::optional<std::string>> ReadFile(
      const base::Context& ctx, const scm::ReviewRef& ref,
      std::string_view path, std::string_view branch) override;

  // Reading. A null `mr` fails with "merge request is required".
  base::Result<std::shared_ptr<models::MergeRequest>> GetMergeRequest(
      const base::Context& ctx, std::string_view projectID, int64_t mrIID);
  base::Result<gitlabDiffRef> GetMRDiffRefs(const base::Context& ctx,
                                            std::string_view projectID,
                                            int64_t mrIID);
  // Listings read every page, 100 entries a page, following the Link
  // header's next entry (or else x-next-page) on the configured server; one
  // that has not ended after scm::kMaxPages pages fails.
  // The diffs of every changed file.
  base::Result<std::vector<models::RawDiff>> GetDiffs(
      const base::Context& ctx, const models::MergeRequest* mr);
  base::Result<std::vector<models::ChangedFile>> ListChangedFiles(
      const base::Context& ctx, const models::MergeRequest* mr);
  // Base64 content is decoded; content that does not decode is returned as
  // sent. Encoding is always "text".
  base::Result<models::FileAtRefResponse> GetFileAtRefDetails(
      const base::Context& ctx, std::string_view projectID,
      std::string_view filePath, std::string_view ref);
  base::Result<std::string> GetFileAtRef(const base::Context& ctx,
                                         std::string_view projectID,
                                         std::string_view filePath,
                                         std::string_view ref);
  // Every page of the discussions, without system notes; when that listing
  // fails for any reason, the non-system notes in ascending order instead.
  base::Result<std::vector<models::ExistingComment>> ListExistingComments(
      const base::Context& ctx, const models::MergeRequest* mr);
  base::Result<std::vector<models::ExistingComment>> ListComments(
      const base::Context& ctx, const models::MergeRequest* mr);

  // Posting. An empty PositionType is sent as "text"; when any of the three
  // commits is empty, all three are fetched again from the server.
  base::Status PostInlineDiscussion(const base::Context& ctx,
                                    const models::MergeRequest* mr,
                                    models::GitLabPosition position,
                                    std::string_view body);
  base::Status PostSummaryComment(const base::Context& ctx,
                                  const models::MergeRequest* mr,
                                  std::string_view body);

  // Further merge-request operations; the review flow does not use them.
  base::Result<models::SuggestionResponse> PostCodeSuggestion(
      const base::Context& ctx, std::string_view projectID, int64_t mrIID,
      std::string_view filePath, int64_t line, std::string_view body,
      std::string_view positionType);
  base::Result<models::ReplyToDiscussionResponse> ReplyToDiscussion(
      const base::Context& ctx, std::string_view projectID, int64_t mrIID,
      std::string_view discussionID, std::string_view body);
  base::Result<models::ResolveCommentResponse> ResolveComment(
      const base::Context& ctx, std::string_view projectID, int64_t mrIID,
      std::string_view discussionID, bool resolved);
  base::Result<models::SetLabelsResponse> SetLabels(
      const base::Context& ctx, std::string_view projectID, int64_t mrIID,
      const std::vector<std::string>& labels);
  base::Result<models::MRInfoResponse> UpdateMRTitle(const base::Context& ctx,
                                                     std::string_view projectID,
                                                     int64_t mrIID,
                                                     std::string_view title);
  base::Result<models::MRInfoResponse> UpdateMRDescription(
      const base::Context& ctx, std::string_view projectID, int64_t mrIID,
      std::string_view description);
  base::Result<models::ApproveMRResponse> ApproveMR(const base::Context& ctx,
                                                    std::string_view projectID,
                                                    int64_t mrIID);
  base::Result<models::PipelineStatusResponse> GetPipelineStatus(
      const base::Context& ctx, std::string_view projectID, int64_t mrIID);
  base::Result<models::SearchCodeResponse> SearchCode(
      const base::Context& ctx, std::string_view projectID,
      std::string_view query, std::string_view scope, int64_t page,
      int64_t perPage);
  base::Result<models::ProjectTreeResponse> GetProjectTree(
      const base::Context& ctx, std::string_view projectID,
      std::string_view treePath, std::string_view ref, bool recursive);

  // Every page of a merge request's notes, "desc" or else ascending.
  base::Result<models::ListCommentsResponse> fetchMergeRequestNotes(
      const base::Context& ctx, std::string_view projectID, int64_t mrIID,
      std::string_view sort, bool includeSystem);

 private:
  base::Result<std::vector<models::ExistingComment>>
  listNotesAsExistingComments(const base::Context& ctx,
                              const models::MergeRequest& mr);

  // "/projects/<escaped id>/merge_requests/<iid>" + suffix, as a full URL.
  std::string MrURL(std::string_view projectID, int64_t mrIID,
                    std::string_view suffix) const;

  std::unique_ptr<scm::Transport> transport_;
};

// Fails with "gitlab base URL is required" or "gitlab token is required".
// Sends nothing.
base::Result<std::unique_ptr<Client>> NewClientFromConfig(Config cfg);

}  // namespace gitlab

#endif  // ORVIK_GITLAB_CLIENT_H_
