/*
 * Turns a provider name and a review URL into a ReviewRef. ParseReviewURL lower-cases the provider
 * hint and looks up that provider's parser in a static table. The parser trims the URL, matches it
 * against its provider's pattern, converts the trailing number, and then rejects any URL whose
 * path holds a "." or ".." segment. DetectProviderFromURL guesses the provider from the same
 * patterns, and ServerAddress reduces a URL to a comparable host and port. The patterns and the
 * parser table are function-local statics, built at load time by kTablesReady.
 */
#include "scm/types.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <map>
#include <optional>

#include "base/quote.h"
#include "base/text.h"

namespace scm {

const base::Error ErrMissingProvider("provider is required");
const base::Error ErrUnsupportedProvider(fmt::format(
    "provider must be {} or {}", base::Quote(kGitLab), base::Quote(kForgejo)));

namespace {

const RE2& GitLabPattern() {
  static const RE2 re("^https://([^/]+)/(.+)/-/merge_requests/([0-9]+)$");
  return re;
}

const RE2& ForgejoPattern() {
  static const RE2 re("^https?://([^/]+)/([^/]+)/([^/]+)/pulls/([0-9]+)$");
  return re;
}

// Converts a run of ASCII digits; the only failure is a value beyond 64 bits,
// reported with the conversion's own wording.
base::Result<int64_t> ParseNumber(const std::string& digits) {
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  // The patterns only capture ASCII digits, so in practice the error is overflow:
  // "9223372036854775808" is one past the int64 maximum and fails as out of range.
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(
        fmt::format("strconv.ParseInt: parsing {}: value out of range",
                    base::Quote(digits)));
  }
  if (ec != std::errc() || ptr != end) {
    return base::Fail(fmt::format(
        "strconv.ParseInt: parsing {}: invalid syntax", base::Quote(digits)));
  }
  return value;
}

// A parser's answer: no reference when the URL does not fit its pattern.
struct Parsed {
  std::optional<ReviewRef> ref;
  // Three outcomes: matched false with nothing else set means the pattern did not fit; matched
  // with err means the number failed; matched with ref is success.
  bool matched = false;
  std::optional<base::Error> err;
};

Parsed parseGitLabURL(std::string_view raw) {
  std::string host, project, digits;
  if (!RE2::FullMatch(raw, GitLabPattern(), &host, &project, &digits)) {
    // A mismatch leaves matched false, so the caller reports the expected URL shape instead.
    return {};
  }
  auto number = ParseNumber(digits);
  if (!number) {
    // The conversion error is passed in alongside the new message rather than only flattened into
    // its text.
    return {
        std::nullopt, true,
        base::Error(fmt::format("invalid merge request IID {}: {}",
                                base::Quote(digits), number.error().message()),
                    number.error())};
  }
  ReviewRef ref;
  ref.Provider = std::string(kGitLab);
  ref.Host = std::move(host);
  ref.ProjectID = std::move(project);
  ref.Number = *number;
  // Keeps the trimmed text the pattern matched, not the caller's untrimmed input.
  ref.URL = std::string(raw);
  return {std::move(ref), true, std::nullopt};
}

Parsed parseForgejoURL(std::string_view raw) {
  std::string host, owner, repo, digits;
  if (!RE2::FullMatch(raw, ForgejoPattern(), &host, &owner, &repo, &digits)) {
    return {};
  }
  auto number = ParseNumber(digits);
  if (!number) {
    return {
        std::nullopt, true,
        base::Error(fmt::format("invalid pull request index {}: {}",
                                base::Quote(digits), number.error().message()),
                    number.error())};
  }
  ReviewRef ref;
  ref.Provider = std::string(kForgejo);
  ref.Host = std::move(host);
  ref.Owner = std::move(owner);
  ref.Repo = std::move(repo);
  ref.Number = *number;
  ref.URL = std::string(raw);
  return {std::move(ref), true, std::nullopt};
}

// Only called when p.matched is true; both parsers then set exactly one of err and ref, so
// dereferencing ref is sound.
base::Result<ReviewRef> FromParsed(Parsed p) {
  if (p.err) return base::Fail(*p.err);
  return *p.ref;
}

// Whether the path of `url` (after the host) has a "." or ".." segment,
// written plainly or percent-encoded. The project path becomes part of the
// API path, so such a segment could lead the token's requests elsewhere on
// the server (".../../admin/pulls/1").
bool HasDotSegment(std::string_view url) {
  size_t scheme = url.find("://");
  // The scan starts at the first slash after "://", or at the first slash at all when there is no
  // scheme, so the host is never examined.
  size_t start =
      url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (start == std::string_view::npos) return false;
  // Only called on characters that passed isxdigit, so it yields 0 to 15 for either letter case.
  auto hex = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c))
               ? c - '0'
               : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
  };
  std::string decoded;
  for (size_t i = start; i < url.size(); ++i) {
    // The i + 2 bound ensures both hex digits exist; "/%2e%2E/" decodes to "/../".
    if (url[i] == '%' && i + 2 < url.size() &&
        std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      decoded += static_cast<char>(hex(url[i + 1]) * 16 + hex(url[i + 2]));
      i += 2;
    } else {
      decoded += url[i];
    }
  }
  // Every segment between slashes, the query and fragment included: none is
  // part of a review URL the patterns accept.
  size_t begin = 0;
  // Using <= lets the segment after a final slash be checked; for "/a/../b" the segments are "",
  // "a" and "..", which returns true.
  while (begin <= decoded.size()) {
    size_t end = decoded.find('/', begin);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment(decoded.data() + begin, end - begin);
    if (segment == "." || segment == "..") return true;
    begin = end + 1;
  }
  return false;
}

base::Result<ReviewRef> RefuseDotSegments(std::string_view raw,
                                          base::Result<ReviewRef> ref) {
  // Failed parses pass through unchanged, so their own error wins over this check.
  if (ref && HasDotSegment(raw)) {
    return base::Fail(
        fmt::format("invalid review URL {}: a path segment is \".\" or \"..\"",
                    base::Quote(raw)));
  }
  return ref;
}

class gitlabURLParser : public URLParser {
 public:
  base::Result<ReviewRef> ParseReviewURL(std::string_view raw) const override {
    std::string_view trimmed = base::TrimSpace(raw);
    Parsed p = parseGitLabURL(trimmed);
    // The format error quotes the raw input as given, surrounding spaces included.
    if (p.matched) return RefuseDotSegments(trimmed, FromParsed(std::move(p)));
    return base::Fail(
        fmt::format("invalid merge request URL {}; expected "
                    "https://<host>/<group>/<project>/-/merge_requests/<iid>",
                    base::Quote(raw)));
  }
};

class forgejoURLParser : public URLParser {
 public:
  base::Result<ReviewRef> ParseReviewURL(std::string_view raw) const override {
    std::string_view trimmed = base::TrimSpace(raw);
    Parsed p = parseForgejoURL(trimmed);
    if (p.matched) return RefuseDotSegments(trimmed, FromParsed(std::move(p)));
    return base::Fail(
        fmt::format("invalid pull request URL {}; expected "
                    "https://<host>/<owner>/<repo>/pulls/<index>",
                    base::Quote(raw)));
  }
};

// The transparent comparator lets find take the lower-cased key without a map-specific conversion;
// keys are the lower-case provider names.
const std::map<Provider, const URLParser*, std::less<>>& providerParsers() {
  static const gitlabURLParser gitlab;
  static const forgejoURLParser forgejo;
  static const std::map<Provider, const URLParser*, std::less<>> parsers{
      {std::string(kGitLab), &gitlab}, {std::string(kForgejo), &forgejo}};
  return parsers;
}

// Builds the tables before any caller can race on their first use.
[[maybe_unused]] const bool kTablesReady = [] {
  // Each call builds its static on first use; doing it during static initialization leaves later
  // calls only reading.
  GitLabPattern();
  ForgejoPattern();
  providerParsers();
  return true;
}();

}  // namespace

std::string ServerAddress(std::string_view url) {
  std::string_view rest = base::TrimSpace(url);
  std::string_view scheme = "https";
  // Without "://" the scheme counts as https, so "Host:443" loses its port as well.
  if (size_t at = rest.find("://"); at != std::string_view::npos) {
    scheme = rest.substr(0, at);
    rest.remove_prefix(at + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  const std::string lower_scheme = base::ToLower(scheme);
  const std::string_view default_port =
      lower_scheme == "http" ? ":80" : (lower_scheme == "https" ? ":443" : "");
  if (!default_port.empty() && rest.ends_with(default_port)) {
    rest.remove_suffix(default_port.size());
  }
  std::string address = base::ToLower(rest);
  return address;
}

Provider DetectProviderFromURL(std::string_view raw) {
  std::string_view trimmed = base::TrimSpace(raw);
  // The two patterns end in "/pulls/N" and "/-/merge_requests/N", so no URL fits both and the
  // order never changes the answer.
  if (RE2::FullMatch(trimmed, ForgejoPattern())) return std::string(kForgejo);
  if (RE2::FullMatch(trimmed, GitLabPattern())) return std::string(kGitLab);
  return {};
}

base::Result<ReviewRef> ParseReviewURL(std::string_view providerHint,
                                       std::string_view raw) {
  // " GitLab " finds "gitlab", while the unsupported-provider message quotes the hint as written;
  // an empty provider is reported before an empty URL.
  std::string key = base::ToLower(base::TrimSpace(providerHint));
  std::string_view trimmed = base::TrimSpace(raw);
  if (key.empty()) return base::Fail(ErrMissingProvider);
  if (trimmed.empty()) return base::Fail("review URL is required");
  const auto& parsers = providerParsers();
  auto it = parsers.find(key);
  if (it == parsers.end()) {
    return base::Fail(base::Error(
        fmt::format("unsupported provider {}: {}", base::Quote(providerHint),
                    ErrUnsupportedProvider.message()),
        ErrUnsupportedProvider));
  }
  return it->second->ParseReviewURL(trimmed);
}

}  // namespace scm
