// The Forgejo client: reads a pull request (metadata, the paged file list, the
// raw diff cut per file, conversation comments, raw files) over REST API v1
// and posts one-comment reviews and summary comments. Every request goes
// through the shared transport (pacing, retries on 429, APIError). A Client
// is used by one thread at a time; Close may be called from any thread.
#ifndef ORVIK_FORGEJO_CLIENT_H_
#define ORVIK_FORGEJO_CLIENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "forgejo/types.h"
#include "scm/commit_status.h"
#include "scm/history.h"
#include "scm/repository_files.h"
#include "scm/transport.h"
#include "scm/types.h"

namespace forgejo {

using Config = scm::TransportConfig;

// Page size asked of the file list; the server may serve fewer per page.
inline constexpr int kChangedFilesPageSize = 100;

class Client : public scm::Client,
               public scm::ReviewHistory,
               public scm::CommitStatuses,
               public scm::RepositoryFiles {
 public:
  explicit Client(std::unique_ptr<scm::Transport> transport);
  ~Client() override;

  const std::string& BaseURL() const { return transport_->BaseURL(); }
  const std::string& Token() const { return transport_->Token(); }

  // Stops the pacer; later requests fail with "rate limiter stopped".
  void Close() override;

  // scm::Client. Author is the user's `username`, HeadSHA the head side's
  // commit, BaseSHA the merge base (else the base side's commit). The
  // comments are the conversation's, then those of every review. ListChanges
  // fetches every page of the file list, then the raw diff once, and gives
  // each file the section whose paths are exactly its own (both sides of a
  // rename); a listed file without a section gets an empty Diff and an Error
  // saying so.
  base::Result<std::shared_ptr<scm::Review>> GetReview(
      const base::Context& ctx, scm::ReviewRef ref) override;
  base::Result<std::vector<scm::Change>> ListChanges(
      const base::Context& ctx, const scm::ReviewRef& ref) override;
  base::Result<std::vector<scm::Comment>> ListReviewComments(
      const base::Context& ctx, const scm::ReviewRef& ref) override;

  base::Result<PullRequest> GetPullRequest(const base::Context& ctx,
                                           std::string_view owner,
                                           std::string_view repo,
                                           int64_t index);
  // All pages; any failing page fails the whole list, and so does a list
  // that has not ended after scm::kMaxPages pages.
  base::Result<std::vector<ChangedFile>> ListChangedFiles(
      const base::Context& ctx, std::string_view owner, std::string_view repo,
      int64_t index);
  // The whole `git diff -p` of the pull request.
  base::Result<std::string> GetRawDiff(const base::Context& ctx,
                                       std::string_view owner,
                                       std::string_view repo, int64_t index);
  // The conversation's comments, one request, no paging.
  base::Result<std::vector<ExistingComment>> ListComments(
      const base::Context& ctx, std::string_view owner, std::string_view repo,
      int64_t index);
  // Every page of the pull request's reviews.
  base::Result<std::vector<PullReview>> ListPullReviews(
      const base::Context& ctx, std::string_view owner, std::string_view repo,
      int64_t index);
  // The line comments of one review, one request, no paging.
  base::Result<std::vector<PullReviewComment>> ListPullReviewComments(
      const base::Context& ctx, std::string_view owner, std::string_view repo,
      int64_t index, int64_t reviewID);
  // The file's raw bytes at `ref`, whatever they are.
  base::Result<std::string> GetFileAtRef(const base::Context& ctx,
                                         std::string_view owner,
                                         std::string_view repo,
                                         std::string_view filePath,
                                         std::string_view ref);

  // Creates a "COMMENT" review holding exactly this one comment. Checks, in
  // order and before anything is sent: "position path is required", "either
  // new_position or old_position is required", "commit ID is required".
  base::Status PostInlineReviewComment(const base::Context& ctx,
                                       std::string_view owner,
                                       std::string_view repo, int64_t index,
                                       std::string_view commitID,
                                       ForgejoPosition position,
                                       std::string_view body);
  // Adds `body`, unchanged, to the pull request's conversation.
  base::Status PostSummaryComment(const base::Context& ctx,
                                  std::string_view owner, std::string_view repo,
                                  int64_t index, std::string_view body);

  // scm::ReviewHistory. Compare asks the compare endpoint twice:
  // `to`...`from` must hold no commit (so `from` is an ancestor), then
  // `from`...`to` lists the files. EditComment edits a conversation comment
  // (an answer without the edited comment fails). The API cannot resolve
  // review comments: ResolveThread fails without a request.
  base::Result<scm::User> CurrentUser(const base::Context& ctx) override;
  base::Result<scm::Comparison> Compare(const base::Context& ctx,
                                        const scm::ReviewRef& ref,
                                        std::string_view from,
                                        std::string_view to) override;
  base::Status EditComment(const base::Context& ctx, const scm::ReviewRef& ref,
                           int64_t commentID, std::string_view body) override;
  bool CanResolveThreads() const override { return false; }
  base::Status ResolveThread(const base::Context& ctx,
                             const scm::ReviewRef& ref,
                             std::string_view threadID,
                             std::string_view note) override;

  // scm::CommitStatuses: POST /repos/{owner}/{repo}/statuses/{sha} with the
  // status's name as its context; error and canceled are both "error".
  base::Status SetCommitStatus(const base::Context& ctx,
                               const scm::ReviewRef& ref, std::string_view sha,
                               const scm::CommitStatus& status) override;

  // scm::RepositoryFiles: GetFileAtRef at the branch; a 404 is no file.
  base::Result<std::optional<std::string>> ReadFile(
      const base::Context& ctx, const scm::ReviewRef& ref,
      std::string_view path, std::string_view branch) override;

  scm::Transport& transport() { return *transport_; }

 private:
  // apiURL("/repos/<owner>/<repo>" + suffix) with both names escaped.
  std::string RepoURL(std::string_view owner, std::string_view repo,
                      std::string_view suffix) const;

  std::unique_ptr<scm::Transport> transport_;
};

// Fails with "forgejo base URL is required" or "forgejo token is required".
// Sends nothing.
base::Result<std::unique_ptr<Client>> NewClientFromConfig(Config cfg);

// Whether the file list has another page after `currentPage`, decided by
// X-HasMore, then X-Page-Count, then X-Total-Count, then a rel="next" Link.
// Header names in any case.
bool hasNextPage(const std::map<std::string, std::string>& headers,
                 int64_t pageLen, int64_t totalSoFar, int64_t currentPage);

// Splits `path` at "/", segment-escapes every piece and joins them again.
std::string escapePathSegments(std::string_view path);

// Decodes the first JSON value of a response body; failures read "failed to
// decode response: <reason>" ("EOF" for an empty body).
base::Status decodeJSONAndClose(const scm::HTTPResponse& resp,
                                std::vector<ChangedFile>& out);

}  // namespace forgejo

#endif  // ORVIK_FORGEJO_CLIENT_H_
