/*
 * Table tests for the scm URL helpers: DetectProviderFromURL guesses a provider from a URL's shape
 * alone, ParseReviewURL checks a URL against a named provider and splits it into its parts, and
 * ServerAddress reduces a URL to the host and port a request reaches. Failures are checked by
 * their exact message text and by matching the sentinel errors through Is.
 */
#include "scm/types.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace scm {
namespace {

// Detection is strict: GitLab needs https and nothing after the iid, not even a slash or query,
// while Forgejo also takes http but needs exactly owner and repo before "pulls" and no fragment;
// surrounding whitespace is ignored and an empty URL gives an empty provider.
TEST(DetectProviderTest, PatternsDecide) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"https://gl.example.com/group/project/-/merge_requests/12", "gitlab"},
      {"  https://gl.example.com:8443/a/b/c/-/merge_requests/1\n", "gitlab"},
      {"http://gl.example.com/group/project/-/merge_requests/12", ""},
      {"https://gl.example.com/group/project/-/merge_requests/12/", ""},
      {"https://gl.example.com/group/project/-/merge_requests/12/diffs", ""},
      {"https://gl.example.com/group/project/-/merge_requests/12?x=1", ""},
      {"https://git.example.com/owner/repo/pulls/3", "forgejo"},
      {"http://git.example.com/owner/repo/pulls/3", "forgejo"},
      {"https://git.example.com/sub/owner/repo/pulls/3", ""},
      {"https://git.example.com/owner/repo/pulls/3#c", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DetectProviderFromURL(c.url), c.want) << c.url;
}

TEST(ParseReviewURLTest, ParsesBothProviders) {
  // The hint is trimmed and matched without regard to case, the URL is trimmed, and the iid "007"
  // becomes 7; the port stays in Host, and every group level goes to ProjectID with Owner and Repo
  // left empty.
  auto gl = ParseReviewURL(
      " GitLab ",
      "  https://gl.example.com:8443/g/sub/proj/-/merge_requests/007 ");
  ASSERT_TRUE(gl.has_value()) << gl.error().message();
  EXPECT_EQ(gl->Provider, "gitlab");
  EXPECT_EQ(gl->Host, "gl.example.com:8443");
  EXPECT_EQ(gl->ProjectID, "g/sub/proj");
  EXPECT_EQ(gl->Owner, "");
  EXPECT_EQ(gl->Repo, "");
  EXPECT_EQ(gl->Number, 7);
  EXPECT_EQ(gl->URL,
            "https://gl.example.com:8443/g/sub/proj/-/merge_requests/007");

  auto fj = ParseReviewURL(
      "forgejo",
      "http://git.example.com/org/repo.git/pulls/9223372036854775807");
  ASSERT_TRUE(fj.has_value()) << fj.error().message();
  EXPECT_EQ(fj->Provider, "forgejo");
  EXPECT_EQ(fj->Host, "git.example.com");
  // Forgejo fills Owner and Repo instead, keeps ".git" in Repo, and accepts the largest int64
  // index.
  EXPECT_EQ(fj->ProjectID, "");
  EXPECT_EQ(fj->Owner, "org");
  EXPECT_EQ(fj->Repo, "repo.git");
  EXPECT_EQ(fj->Number, INT64_MAX);
}

TEST(ParseReviewURLTest, Errors) {
  struct Case {
    std::string hint, url, want;
  };
  // A missing hint is reported ahead of a missing URL. The unsupported-provider message quotes the
  // hint untrimmed, invalid-URL messages quote the URL trimmed, and a number too large for int64
  // carries the parse error's own text.
  const Case cases[] = {
      {"", "", "provider is required"},
      {"  ", "https://git.example.com/o/r/pulls/1", "provider is required"},
      {"gitlab", " \t", "review URL is required"},
      {" GitHub ", "https://x/o/r/pulls/1",
       R"(unsupported provider " GitHub ": provider must be "gitlab" or "forgejo")"},
      {"gitlab", " http://gl/g/p/-/merge_requests/1 ",
       R"(invalid merge request URL "http://gl/g/p/-/merge_requests/1"; expected https://<host>/<group>/<project>/-/merge_requests/<iid>)"},
      {"forgejo", "https://git/o/r/pulls/1/files",
       R"(invalid pull request URL "https://git/o/r/pulls/1/files"; expected https://<host>/<owner>/<repo>/pulls/<index>)"},
      {"gitlab", "https://gl/g/p/-/merge_requests/99999999999999999999",
       R"(invalid merge request IID "99999999999999999999": strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"forgejo", "https://git/o/r/pulls/99999999999999999999",
       R"(invalid pull request index "99999999999999999999": strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto r = ParseReviewURL(c.hint, c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(ParseReviewURL("", "").error().Is(ErrMissingProvider));
  EXPECT_TRUE(
      ParseReviewURL("svn", "https://x").error().Is(ErrUnsupportedProvider));
  EXPECT_EQ(ErrUnsupportedProvider.message(),
            R"(provider must be "gitlab" or "forgejo")");
}

// A "." or ".." segment, however written, would move the API path the token
// is sent to ("/repos/../admin/pulls/1" is "/admin/pulls/1" on the server).
TEST(ParseReviewURLTest, DotSegmentsAreRefused) {
  // Encoded dots are caught in either letter case and mixed with plain dots, and so is a GitLab
  // group segment that hides ".." between encoded slashes; both providers give the same message,
  // quoting the URL as given.
  const std::pair<const char*, const char*> refused[] = {
      {"forgejo", "http://host/../admin/pulls/1"},
      {"forgejo", "https://host/o/../pulls/1"},
      {"forgejo", "https://host/./r/pulls/1"},
      {"forgejo", "https://host/%2e%2e/admin/pulls/1"},
      {"forgejo", "https://host/o/%2E%2e/pulls/1"},
      {"forgejo", "https://host/.%2E/r/pulls/1"},
      {"forgejo", "https://host/o/%2e/pulls/1"},
      {"gitlab", "https://gl/g/../admin/-/merge_requests/1"},
      {"gitlab", "https://gl/g/%2e%2E/p/-/merge_requests/1"},
      {"gitlab", "https://gl/g/sub%2f..%2fp/-/merge_requests/1"},
  };
  for (const auto& [hint, url] : refused) {
    auto r = ParseReviewURL(hint, url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().message(), std::string("invalid review URL \"") + url +
                                       "\": a path segment is \".\" or \"..\"");
  }
  // Dots inside a name are names.
  const std::pair<const char*, const char*> kept[] = {
      {"forgejo", "https://host/o/.github/pulls/1"},
      {"forgejo", "https://host/o/r..s/pulls/1"},
      {"gitlab", "https://gl/g/p.../-/merge_requests/1"},
  };
  for (const auto& [hint, url] : kept) {
    EXPECT_TRUE(ParseReviewURL(hint, url).has_value()) << url;
  }
}

// The host is lowercased, a port equal to the scheme's default (443 for https, 80 for http) is
// dropped while any other is kept, and user info, path and query are removed.
TEST(ServerAddressTest, HostAndPortAsRequestsSeeThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Git.Example.com/o/r/pulls/1", "git.example.com"},
      {"https://git.example.com:443", "git.example.com"},
      {"http://git.example.com:80/", "git.example.com"},
      {"http://git.example.com:443/", "git.example.com:443"},
      {"https://git.example.com:8443/api", "git.example.com:8443"},
      {"https://user:pw@git.example.com/x", "git.example.com"},
      {"https://10.0.0.5:3000?x", "10.0.0.5:3000"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(ServerAddress(url), want);
}

}  // namespace
}  // namespace scm
