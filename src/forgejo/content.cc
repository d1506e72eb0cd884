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
  auto resp = transport_->doRequest(
      ctx, "GET",
      RepoURL(owner, repo,
              fmt::format("/raw/{}?ref={}", escapePathSegments(filePath),
                          base::QueryEscape(ref))),
      std::nullopt);
  if (!resp) return base::Fail(resp.error());
  return std::move(resp->Body);
}

}  // namespace forgejo
