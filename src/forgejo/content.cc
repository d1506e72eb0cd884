/*
 * Fetches a file's raw bytes at a given ref from the repository's /raw/ endpoint. The file path is
 * escaped segment by segment and the ref as a query value. ReadFile wraps that fetch for callers
 * that must tell a missing file apart from a failed request: a 404 API error becomes an empty
 * optional, and any other error is passed on.
 */
#include <optional>
#include <string>
#include <utility>

#include "base/url_escape.h"
#include "fmt/core.h"
#include "forgejo/client.h"

namespace forgejo {

base::Result<std::string> Client::GetFileAtRef(const base::Context& ctx,
                                               std::string_view owner,
                                               std::string_view repo,
                                               std::string_view filePath,
                                               std::string_view ref) {
  // doRequest is used rather than doJSON because the body is file content, not JSON; no request
  // body is sent.
  auto resp = transport_->doRequest(
      ctx, "GET",
      RepoURL(owner, repo,
              fmt::format("/raw/{}?ref={}", escapePathSegments(filePath),
                          base::QueryEscape(ref))),
      std::nullopt);
  if (!resp) return base::Fail(resp.error());
  return std::move(resp->Body);
}

base::Result<std::optional<std::string>> Client::ReadFile(
    const base::Context& ctx, const scm::ReviewRef& ref, std::string_view path,
    std::string_view branch) {
  auto raw = GetFileAtRef(ctx, ref.Owner, ref.Repo, path, branch);
  if (!raw) {
    // Only an scm::APIError with status 404 counts as "no such file". Network or other HTTP errors
    // still fail.
    if (const auto* api = raw.error().As<scm::APIError>();
        api != nullptr && api->StatusCode == 404) {
      return std::optional<std::string>();
    }
    return base::Fail(raw.error());
  }
  return std::optional<std::string>(std::move(*raw));
}

}  // namespace forgejo
