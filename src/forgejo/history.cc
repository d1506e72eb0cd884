// What a living review asks of Forgejo: the pull request's reviews and their
// line comments, the token's user, how two commits compare, and editing the
// summary comment.
#include <set>
#include <utility>

#include "base/json_write.h"
#include "base/url_escape.h"
#include "fmt/core.h"
#include "forgejo/client.h"
#include "forgejo/wire.h"

namespace forgejo {
namespace {

// The server serves at most 50 entries a page whatever is asked.
constexpr int kReviewsPageSize = 50;
// A listing that has not ended by then is not going to.
constexpr int64_t kMaxReviewPages = 200;

// Decodes the first JSON value of `body` with `decode`, failing with
// "failed to decode response: ...".
template <typename T, typename Decode>
base::Status decodeBody(const std::string& body, T& out, Decode decode) {
  auto value = ParseFirstValue(body);
  if (!value) {
    return base::Fail(
        base::Error::Wrap("failed to decode response", value.error()));
  }
  if (auto st = decode(*value, out); !st) {
    return base::Fail(
        base::Error::Wrap("failed to decode response", st.error()));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<PullReview>> Client::ListPullReviews(
    const base::Context& ctx, std::string_view owner, std::string_view repo,
    int64_t index) {
  std::vector<PullReview> reviews;
  for (int64_t page = 1; page <= kMaxReviewPages; ++page) {
    const std::string url =
        RepoURL(owner, repo,
                fmt::format("/pulls/{}/reviews?page={}&limit={}", index, page,
                            kReviewsPageSize));
    auto resp = transport_->doRequest(ctx, "GET", url, std::nullopt);
    if (!resp) return base::Fail(resp.error());
    std::vector<PullReview> batch;
    if (auto st = decodeBody(resp->Body, batch, decodePullReviews); !st) {
      return base::Fail(st.error());
    }
    const int64_t page_len = static_cast<int64_t>(batch.size());
    reviews.insert(reviews.end(), std::make_move_iterator(batch.begin()),
                   std::make_move_iterator(batch.end()));
    // The total counts reviews the server leaves out (others' pending
    // ones), so an empty page is the only sure end.
    if (page_len == 0 ||
        !hasNextPage(resp->Headers, page_len,
                     static_cast<int64_t>(reviews.size()), page)) {
      return reviews;
    }
  }
  return base::Fail(fmt::format("review listing did not end after {} pages",
                                kMaxReviewPages));
}

base::Result<std::vector<PullReviewComment>> Client::ListPullReviewComments(
    const base::Context& ctx, std::string_view owner, std::string_view repo,
    int64_t index, int64_t reviewID) {
  std::vector<PullReviewComment> comments;
  auto st = transport_->doJSON(
      ctx, "GET",
      RepoURL(owner, repo,
              fmt::format("/pulls/{}/reviews/{}/comments", index, reviewID)),
      nullptr, [&](const nlohmann::json& j) {
        return decodePullReviewComments(j, comments);
      });
  if (!st) return base::Fail(st.error());
  return comments;
}

base::Result<scm::User> Client::CurrentUser(const base::Context& ctx) {
  User user;
  auto st = transport_->doJSON(
      ctx, "GET", transport_->apiURL("/user"), nullptr,
      [&](const nlohmann::json& j) { return decodeUserRecord(j, user); });
  if (!st) return base::Fail(st.error());
  // The server's encoder writes `username` beside `login`; either names the
  // user.
  return scm::User{user.ID, user.Username.empty() ? user.Login : user.Username};
}

base::Result<scm::Comparison> Client::Compare(const base::Context& ctx,
                                              const scm::ReviewRef& ref,
                                              std::string_view from,
                                              std::string_view to) {
  if (from == to) return scm::Comparison{.Ancestor = true, .Files = {}};
  auto compare = [&](std::string_view base,
                     std::string_view head) -> base::Result<forgejo::Compare> {
    forgejo::Compare out;
    const std::string url = RepoURL(
        ref.Owner, ref.Repo,
        "/compare/" + base::PathEscape(fmt::format("{}...{}", base, head)));
    auto st = transport_->doJSON(
        ctx, "GET", url, nullptr,
        [&](const nlohmann::json& j) { return decodeCompare(j, out); });
    if (!st) return base::Fail(st.error());
    return out;
  };
  // With three dots the commits listed are those from the merge base to the
  // head: none from the new head back to the old one means the old head is
  // its own merge base, an ancestor.
  auto back = compare(to, from);
  if (!back) return base::Fail(back.error());
  if (back->TotalCommits != 0) return scm::Comparison{};

  auto forward = compare(from, to);
  if (!forward) return base::Fail(forward.error());
  scm::Comparison out{.Ancestor = true, .Files = {}};
  // Every commit lists its own files, so a file changed twice comes twice.
  std::set<std::string, std::less<>> seen;
  for (std::string& path : forward->Files) {
    if (!path.empty() && seen.insert(path).second) {
      out.Files.push_back(std::move(path));
    }
  }
  return out;
}

base::Status Client::EditComment(const base::Context& ctx,
                                 const scm::ReviewRef& ref, int64_t commentID,
                                 std::string_view body) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["body"] = std::string(body);
  std::string encoded;
  try {
    encoded = base::JSONCompact(payload);
  } catch (const std::exception& e) {
    return base::Fail(base::Error::Wrap("failed to marshal request body",
                                        base::Error(e.what())));
  }
  auto resp = transport_->doRequest(
      ctx, "PATCH",
      RepoURL(ref.Owner, ref.Repo,
              fmt::format("/issues/comments/{}", commentID)),
      encoded);
  if (!resp) return base::Fail(resp.error());
  // The server answers 204 and changes nothing for comments that are not
  // plain conversation comments.
  if (resp->StatusCode != 200) {
    return base::Fail(fmt::format("comment {} was not edited (status {})",
                                  commentID, resp->StatusCode));
  }
  return base::Ok();
}

base::Status Client::ResolveThread(const base::Context&, const scm::ReviewRef&,
                                   std::string_view, std::string_view) {
  return base::Fail("Forgejo's API cannot resolve review comments");
}

}  // namespace forgejo
