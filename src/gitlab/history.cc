// What a living review asks of GitLab: the token's user, how two commits of
// the merge request relate, editing the summary note and resolving the
// discussions of findings that were fixed.
#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/url_escape.h"
#include "gitlab/client.h"
#include "gitlab/wire.h"

namespace gitlab {

base::Result<scm::User> Client::CurrentUser(const base::Context& ctx) {
  gitlabAuthor user;
  if (auto st = transport_->doJSON(ctx, "GET", transport_->apiURL("/user"),
                                   nullptr, Into(&user));
      !st) {
    return base::Fail(st.error());
  }
  return scm::User{user.ID, std::move(user.Username)};
}

base::Result<scm::Comparison> Client::Compare(const base::Context& ctx,
                                              const scm::ReviewRef& ref,
                                              std::string_view from,
                                              std::string_view to) {
  if (from == to) return scm::Comparison{.Ancestor = true, .Files = {}};
  auto compare = [&](std::string_view a,
                     std::string_view b) -> base::Result<gitlabCompare> {
    gitlabCompare out;
    std::string url = transport_->apiURL(
        fmt::format("/projects/{}/repository/compare?from={}&to={}",
                    base::PathEscape(ref.ProjectID), base::QueryEscape(a),
                    base::QueryEscape(b)));
    if (auto st = transport_->doJSON(ctx, "GET", url, nullptr, Into(&out));
        !st) {
      return base::Fail(st.error());
    }
    return out;
  };
  // The commits of a compare are those `to` reaches and `from` does not:
  // none at all from the new head back to the old one means the old head is
  // still part of the history.
  auto back = compare(to, from);
  if (!back) return base::Fail(back.error());
  if (!back->Commits.empty()) return scm::Comparison{};

  auto forward = compare(from, to);
  if (!forward) return base::Fail(forward.error());
  if (forward->CompareTimeout) {
    return base::Fail("the server timed out comparing the commits");
  }
  scm::Comparison out{.Ancestor = true, .Files = {}};
  std::set<std::string, std::less<>> seen;
  for (gitlabDiff& d : forward->Diffs) {
    for (std::string* path : {&d.OldPath, &d.NewPath}) {
      if (!path->empty() && seen.insert(*path).second) {
        out.Files.push_back(std::move(*path));
      }
    }
  }
  return out;
}

base::Status Client::EditComment(const base::Context& ctx,
                                 const scm::ReviewRef& ref, int64_t commentID,
                                 std::string_view body) {
  nlohmann::ordered_json payload = {{"body", std::string(body)}};
  gitlabNote answer;
  return transport_->doJSON(
      ctx, "PUT",
      MrURL(ref.ProjectID, ref.Number, fmt::format("/notes/{}", commentID)),
      &payload, Into(&answer));
}

base::Status Client::ResolveThread(const base::Context& ctx,
                                   const scm::ReviewRef& ref,
                                   std::string_view threadID,
                                   std::string_view note) {
  auto reply =
      ReplyToDiscussion(ctx, ref.ProjectID, ref.Number, threadID, note);
  if (!reply) return base::Fail(reply.error());
  auto resolved =
      ResolveComment(ctx, ref.ProjectID, ref.Number, threadID, true);
  if (!resolved) return base::Fail(resolved.error());
  return base::Ok();
}

}  // namespace gitlab
