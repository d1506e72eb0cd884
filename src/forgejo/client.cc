/*
 * Supports the Forgejo API client. A Client owns a transport and builds repository URLs with
 * escaped owner and repo. Paging is detected from response headers, file paths are escaped segment
 * by segment, and a response body is decoded into changed files. Headers are matched in any case,
 * and numeric headers that are not plain decimals are ignored.
 */
#include "forgejo/client.h"

#include <charconv>
#include <utility>

#include "base/text.h"
#include "base/url_escape.h"
#include "fmt/core.h"
#include "forgejo/wire.h"

namespace forgejo {
namespace {

// A header's value by name in any case; empty when absent.
std::string_view headerValue(const std::map<std::string, std::string>& headers,
                             std::string_view name) {
  // An exact match is tried first; the scan then compares lower-cased keys with `name` as given,
  // so `name` must be lower case, as every caller here passes it.
  auto it = headers.find(std::string(name));
  if (it != headers.end()) return it->second;
  for (const auto& [key, value] : headers) {
    if (base::ToLower(key) == name) return value;
  }
  return {};
}

// A decimal integer with an optional sign, nothing around it.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so one plus is stripped here and "+-3" is
  // refused. For example, "+12" gives 12, while "12a" and values that overflow give nothing.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return value;
}

bool equalFold(std::string_view a, std::string_view b) {
  return base::ToLower(a) == base::ToLower(b);
}

}  // namespace

Client::Client(std::unique_ptr<scm::Transport> transport)
    : transport_(std::move(transport)) {}

Client::~Client() = default;

void Client::Close() { transport_->Close(); }

std::string Client::RepoURL(std::string_view owner, std::string_view repo,
                            std::string_view suffix) const {
  // Owner and repo are escaped, but `suffix` is appended as given, so callers must pass it already
  // escaped.
  return transport_->apiURL(fmt::format("/repos/{}/{}{}",
                                        base::PathEscape(owner),
                                        base::PathEscape(repo), suffix));
}

base::Result<std::unique_ptr<Client>> NewClientFromConfig(Config cfg) {
  auto transport = scm::Transport::New(scm::kForgejoFlavor, std::move(cfg));
  // If the transport cannot be built, its error passes through unchanged.
  if (!transport) return base::Fail(transport.error());
  return std::make_unique<Client>(std::move(*transport));
}

bool hasNextPage(const std::map<std::string, std::string>& headers,
                 int64_t pageLen, int64_t totalSoFar, int64_t currentPage) {
  std::string_view has_more = headerValue(headers, "x-hasmore");
  // The "true" test ignores case and surrounding blanks, while "1" must match exactly.
  if (equalFold(base::TrimSpace(has_more), "true") || has_more == "1") {
    return true;
  }
  if (auto pages =
          parseDecimal(base::TrimSpace(headerValue(headers, "x-page-count")));
      pages && *pages >= 1 && *pages > currentPage) {
    return true;
  }
  if (auto total =
          parseDecimal(base::TrimSpace(headerValue(headers, "x-total-count")));
      total && *total > totalSoFar && pageLen >= 1) {
    return true;
  }
  // The Link header is the last resort: any rel="next" in it means there is another page.
  return headerValue(headers, "link").find("rel=\"next\"") !=
         std::string_view::npos;
}

std::string escapePathSegments(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // When no slash remains, the count slash - start is huge and substr takes the rest of the
    // path. Empty segments are kept, so "/a/" keeps both slashes.
    out += base::PathEscape(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

base::Status decodeJSONAndClose(const scm::HTTPResponse& resp,
                                std::vector<ChangedFile>& out) {
  auto value = ParseFirstValue(resp.Body);
  if (!value) {
    return base::Fail(
        base::Error::Wrap("failed to decode response", value.error()));
  }
  // Both failures carry the same wrapping message, with the underlying error inside.
  auto st = DecodeChangedFiles(*value, out);
  if (!st) {
    return base::Fail(
        base::Error::Wrap("failed to decode response", st.error()));
  }
  return base::Ok();
}

}  // namespace forgejo
