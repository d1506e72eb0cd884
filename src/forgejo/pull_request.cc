/*
 * Fetches one pull request, pages through its list of changed files and downloads its whole
 * unified diff, each through the client's transport. The file listing keeps asking for pages until
 * hasNextPage says the last one has come or scm::kMaxPages is passed; the other two are single
 * requests.
 */
#include <utility>

#include "fmt/core.h"
#include "forgejo/client.h"
#include "forgejo/wire.h"
#include "scm/paging.h"

namespace forgejo {

base::Result<PullRequest> Client::GetPullRequest(const base::Context& ctx,
                                                 std::string_view owner,
                                                 std::string_view repo,
                                                 int64_t index) {
  // A JSON null answer leaves every field at its default rather than failing, since
  // DecodePullRequest reads a record only when the value is an object.
  PullRequest pr;
  auto st = transport_->doJSON(
      ctx, "GET", RepoURL(owner, repo, fmt::format("/pulls/{}", index)),
      nullptr,
      [&](const nlohmann::json& j) { return DecodePullRequest(j, pr); });
  if (!st) return base::Fail(st.error());
  return pr;
}

base::Result<std::vector<ChangedFile>> Client::ListChangedFiles(
    const base::Context& ctx, std::string_view owner, std::string_view repo,
    int64_t index) {
  std::vector<ChangedFile> files;
  auto page_url = [&](int64_t page) {
    return RepoURL(owner, repo,
                   fmt::format("/pulls/{}/files?page={}&limit={}", index, page,
                               kChangedFilesPageSize));
  };
  // The page counter starts at 1 and is checked before each request, so at most scm::kMaxPages
  // requests are made; the failure names the first page's URL.
  for (int64_t page = 1;; ++page) {
    if (page > scm::kMaxPages) {
      return base::Fail(scm::TooManyPages(page_url(1)));
    }
    auto resp = transport_->doRequest(ctx, "GET", page_url(page), std::nullopt);
    if (!resp) return base::Fail(resp.error());
    std::vector<ChangedFile> batch;
    auto st = decodeJSONAndClose(*resp, batch);
    if (!st) return base::Fail(st.error());
    const int64_t page_len = static_cast<int64_t>(batch.size());
    files.insert(files.end(), std::make_move_iterator(batch.begin()),
                 std::make_move_iterator(batch.end()));
    // An empty page is not treated as an end here; the end is left entirely to hasNextPage, given
    // this page's length, the running total and the page number.
    if (!hasNextPage(resp->Headers, page_len,
                     static_cast<int64_t>(files.size()), page)) {
      return files;
    }
  }
}

base::Result<std::string> Client::GetRawDiff(const base::Context& ctx,
                                             std::string_view owner,
                                             std::string_view repo,
                                             int64_t index) {
  // The ".diff" form of the pull request is returned as its raw body, with no JSON decoding.
  auto resp = transport_->doRequest(
      ctx, "GET", RepoURL(owner, repo, fmt::format("/pulls/{}.diff", index)),
      std::nullopt);
  if (!resp) return base::Fail(resp.error());
  return std::move(resp->Body);
}

}  // namespace forgejo
