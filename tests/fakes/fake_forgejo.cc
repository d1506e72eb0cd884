/*
 * Implements the fake Forgejo server on top of FakeRESTServer. LoadDir turns a sample directory
 * into a ForgejoPullRequest, and ServePullRequest stores it in pr_ and registers one handler per
 * endpoint. Every handler reads or rewrites the shared state (pr_, head_sha_, reviews_,
 * review_comments_, statuses_, the posted bodies and next_id_) under mu_, so a later GET sees what
 * an earlier POST or PATCH changed. Posting a review or an issue comment takes new ids from
 * next_id_ and then registers follow-up routes through RouteReview and RouteComment, which lock
 * mu_ themselves and so are called only after the handler has released it.
 */
#include "fake_forgejo.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace fakes {
namespace {

using nlohmann::ordered_json;

// Serializes `doc` as the reply body, with the JSON content type the server sends and no extra
// headers.
ForgejoReply Json(int status, const ordered_json& doc) {
  return ForgejoReply{status, doc.dump(), {}, "application/json;charset=utf-8"};
}

// The server's own encoder adds `username` beside `login`.
ordered_json BotUser() {
  // Parsed from a fixed text on each call, so every caller gets its own copy; it is the reply to
  // GET /api/v1/user and the user of every posted review, line comment, issue comment and status.
  return ordered_json::parse(R"({
    "id": 7, "login": "review-bot", "login_name": "", "source_id": 0,
    "full_name": "Review Bot", "email": "review-bot@noreply.localhost",
    "avatar_url": "http://127.0.0.1/avatars/7", "html_url": "http://127.0.0.1/review-bot",
    "language": "", "is_admin": false, "last_login": "0001-01-01T00:00:00Z",
    "created": "2026-01-05T10:00:00Z", "restricted": false, "active": false,
    "prohibit_login": false, "location": "", "pronouns": "", "website": "",
    "description": "", "visibility": "public", "followers_count": 0,
    "following_count": 0, "starred_repos_count": 0, "username": "review-bot"})");
}

// Every created_at, updated_at and submitted_at this file writes carries this one fixed value, so
// replies are the same from run to run.
constexpr const char* kTimestamp = "2026-12-14T08:00:00Z";

// Given to the base server as its reply to requests that lack the required token; the base URL
// only fills the `url` field.
ForgejoReply Unauthorized(const std::string& base_url) {
  return Json(401, {{"message", "user does not exist [uid: 0, name: ]"},
                    {"url", base_url + "/api/swagger"}});
}

// Given to the base server as its reply for unrouted requests, shaped like the server's own 404
// with an empty `errors` array.
ForgejoReply NotFound(const std::string& base_url) {
  return Json(404, {{"errors", ordered_json::array()},
                    {"message", "The target couldn't be found."},
                    {"url", base_url + "/api/swagger"}});
}

// Given to the base server as its 500 reply, with `what` as the message.
ForgejoReply Failed(const std::string& base_url, std::string_view what) {
  return Json(500, {{"message", what}, {"url", base_url + "/api/swagger"}});
}

}  // namespace

ForgejoPullRequest ForgejoPullRequest::LoadDir(const std::string& dir) {
  ForgejoPullRequest pr;
  // ReadFileOrDie ends the program on an unreadable file, so these three files are required.
  pr.pull_json = ReadFileOrDie(dir + "/pull.json");
  pr.files_json = ReadFileOrDie(dir + "/files.json");
  pr.diff = ReadFileOrDie(dir + "/pull.diff");
  if (std::filesystem::exists(dir + "/comments.json")) {
    pr.comments_json = ReadFileOrDie(dir + "/comments.json");
  }
  // A missing or an empty comments.json both become an empty list, so the comment routes and
  // Comments() start from an array text.
  if (pr.comments_json.empty()) pr.comments_json = "[]";
  try {
    // The owner, repository and index come from the base side of the pull request; a missing key
    // or a wrong type makes at() or the conversion throw, which lands in the catch below.
    auto doc = nlohmann::json::parse(pr.pull_json);
    pr.owner = doc.at("base").at("repo").at("owner").at("login");
    pr.repo = doc.at("base").at("repo").at("name");
    // After this, files.json must parse as an array with at least one entry, because at(0) throws
    // otherwise, and comments.json only has to parse.
    pr.index = doc.at("number");
    (void)nlohmann::json::parse(pr.files_json).at(0);
    (void)nlohmann::json::parse(pr.comments_json).is_array();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_forgejo: bad sample in %s: %s\n", dir.c_str(),
                 e.what());
    // A bad sample ends the program instead of throwing, so neither a test nor the standalone
    // server goes on with a half-loaded pull request.
    std::abort();
  }
  return pr;
}

// Tokens are expected as "Authorization: token <value>". With route_on_target false, the paged
// file list and each raw file need only one handler, whatever `page`, `limit` or `ref` the query
// carries.
FakeForgejo::FakeForgejo()
    : FakeRESTServer({.name = "fake_forgejo",
                      .route_on_target = false,
                      .content_type = "application/json;charset=utf-8",
                      .token_header = "Authorization",
                      .token_prefix = "token ",
                      .unauthorized = Unauthorized,
                      .not_found = NotFound,
                      .failed = Failed}) {}

// Stop() is called here, while the members the handlers use still exist; the base destructor would
// run only after they are destroyed.
FakeForgejo::~FakeForgejo() { Stop(); }

// Owner and repository go through EscapeSegment one segment each, and `suffix` is appended as
// given. E.g. acme, widgets and "/pulls/7" give /api/v1/repos/acme/widgets/pulls/7.
std::string FakeForgejo::RepoPath(std::string_view owner, std::string_view repo,
                                  std::string_view suffix) {
  return "/api/v1/repos/" + EscapeSegment(owner) + "/" + EscapeSegment(repo) +
         std::string(suffix);
}

// Returns a copy taken under mu_, so the caller can read it while requests are still arriving.
std::vector<std::string> FakeForgejo::PostedReviews() const {
  std::lock_guard lock(mu_);
  return posted_reviews_;
}

std::vector<std::string> FakeForgejo::PostedComments() const {
  std::lock_guard lock(mu_);
  return posted_comments_;
}

void FakeForgejo::ServePullRequest(ForgejoPullRequest pr) {
  const std::string pulls =
      RepoPath(pr.owner, pr.repo, "/pulls/" + std::to_string(pr.index));
  const std::string issue =
      RepoPath(pr.owner, pr.repo, "/issues/" + std::to_string(pr.index));
  // Raw file keys are "<ref>:<path>", and only the part after the first colon becomes a route,
  // e.g. "main:src/a.cc" gives src/a.cc; the ref is matched per request from the query.
  std::vector<std::string> raw_paths;
  for (const auto& [key, text] : pr.raw_files) {
    raw_paths.push_back(key.substr(key.find(':') + 1));
  }
  const std::string raw_prefix = RepoPath(pr.owner, pr.repo, "/raw/");
  // The head commit's sha decides where statuses are posted; a head object without sha leaves it
  // empty.
  const std::string head_sha =
      nlohmann::json::parse(pr.pull_json)["head"].value("sha", "");
  {
    std::lock_guard lock(mu_);
    // pr_ and head_sha_ must be set before any route is registered, because StatusesPath() below
    // and RouteComment() build their paths from them.
    pr_ = std::move(pr);
    head_sha_ = head_sha;
  }
  Handle("POST", StatusesPath(),
         [this](const ForgejoRequest& r) { return PostStatus(r); });
  Handle("GET", pulls, [this](const ForgejoRequest&) {
    std::lock_guard lock(mu_);
    return ForgejoReply{
        200, pr_.pull_json, {}, "application/json;charset=utf-8"};
  });
  Handle("GET", pulls + "/files",
         [this](const ForgejoRequest& r) { return FilesPage(r); });
  Handle("GET", pulls + ".diff", [this](const ForgejoRequest&) {
    std::lock_guard lock(mu_);
    return ForgejoReply{200, pr_.diff, {}, "text/plain;charset=utf-8"};
  });
  // Served from pr_ at request time, so comments added by PostComment, AddComment or a PATCH show
  // in later reads.
  Handle("GET", issue + "/comments", [this](const ForgejoRequest&) {
    std::lock_guard lock(mu_);
    return ForgejoReply{
        200, pr_.comments_json, {}, "application/json;charset=utf-8"};
  });
  Handle("POST", issue + "/comments",
         [this](const ForgejoRequest& r) { return PostComment(r); });
  // Lists reviews_, which starts empty and grows with each accepted PostReview.
  Handle("GET", pulls + "/reviews", [this](const ForgejoRequest&) {
    std::lock_guard lock(mu_);
    return ForgejoReply{
        200, reviews_.dump(), {}, "application/json;charset=utf-8"};
  });
  // The token's user is always the bot, whatever token was sent.
  Handle("GET", "/api/v1/user",
         [](const ForgejoRequest&) { return Json(200, BotUser()); });
  {
    // Comments already in the sample get an edit route too. Comments() yields a discarded value on
    // malformed text, which is not an array, so nothing is routed then; an entry without id routes
    // id 0.
    ordered_json loaded =
        ordered_json::parse(Comments().dump(), nullptr, false);
    if (loaded.is_array()) {
      for (const ordered_json& c : loaded)
        RouteComment(c.value("id", int64_t{0}));
    }
  }
  Handle("POST", pulls + "/reviews",
         [this](const ForgejoRequest& r) { return PostReview(r); });
  // One route per stored key's path; each handler looks the full key up again at request time.
  for (const std::string& path : raw_paths) {
    Handle(
        "GET", raw_prefix + EscapePath(path),
        [this, path](const ForgejoRequest& r) {
          std::lock_guard lock(mu_);
          // The ref comes from the query, so a path stored for one ref answers 404 for any other,
          // e.g. key "main:a.txt" asked with ?ref=dev.
          auto it = pr_.raw_files.find(r.Query("ref") + ":" + path);
          if (it == pr_.raw_files.end()) {
            return Json(404, {{"errors", ordered_json::array()},
                              {"message", "object does not exist"},
                              {"url", BaseURL() + "/api/swagger"}});
          }
          return ForgejoReply{200, it->second, {}, "text/plain; charset=utf-8"};
        });
  }
}

// Parses the whole stored list on each request and cuts one page out of it, with the same paging
// headers as the server.
ForgejoReply FakeForgejo::FilesPage(const ForgejoRequest& request) {
  nlohmann::json files;
  {
    std::lock_guard lock(mu_);
    files = nlohmann::json::parse(pr_.files_json);
  }
  // A missing or non-numeric parameter reads as 0, which the defaults below replace.
  auto int_param = [&](std::string_view name) {
    try {
      return std::stoll(request.Query(name));
    } catch (...) {
      return 0LL;
    }
  };
  long long page = int_param("page");
  if (page <= 0) page = 1;
  long long limit = int_param("limit");
  // E.g. limit=100 becomes 50, and limit=0 or no limit becomes 30.
  if (limit <= 0) limit = kDefaultPageSize;
  if (limit > kMaxPageSize) limit = kMaxPageSize;
  const long long total = static_cast<long long>(files.size());
  // Rounds up: 9 files at limit 50 give 1 page and 61 files give 2. An empty list gives 0 pages,
  // so X-PageCount is then 0 while X-Page is 1.
  const long long pages = (total + limit - 1) / limit;

  nlohmann::json out = nlohmann::json::array();
  // A page past the end starts at or beyond total, so the loop does not run and the body is an
  // empty array.
  for (long long i = (page - 1) * limit; i < std::min(page * limit, total);
       ++i) {
    out.push_back(files[static_cast<size_t>(i)]);
  }
  // Links carry the clamped limit, not the one asked for, and are built from BaseURL() and the
  // path without the original query.
  auto link = [&](long long p, const char* rel) {
    return "<" + BaseURL() + request.path + "?limit=" + std::to_string(limit) +
           "&page=" + std::to_string(p) + ">; rel=\"" + rel + "\"";
  };
  std::vector<std::string> links;
  // next and last appear only before the last page, first and prev only after page 1; a single
  // page gets no Link header at all.
  if (page < pages) {
    links.push_back(link(page + 1, "next"));
    links.push_back(link(pages, "last"));
  }
  if (page > 1) {
    links.push_back(link(1, "first"));
    links.push_back(link(page - 1, "prev"));
  }
  std::string link_header;
  for (const std::string& l : links) {
    if (!link_header.empty()) link_header += ",";
    link_header += l;
  }
  ForgejoReply reply{200, out.dump(), {}, "application/json;charset=utf-8"};
  if (!link_header.empty()) reply.headers.emplace_back("Link", link_header);
  reply.headers.emplace_back("X-Total-Count", std::to_string(total));
  reply.headers.emplace_back("X-Page", std::to_string(page));
  reply.headers.emplace_back("X-PerPage", std::to_string(limit));
  reply.headers.emplace_back("X-PageCount", std::to_string(pages));
  reply.headers.emplace_back("X-HasMore", page < pages ? "true" : "false");
  reply.headers.emplace_back(
      "Access-Control-Expose-Headers",
      "Link, X-Total-Count, X-PerPage, X-Page, X-PageCount, X-HasMore");
  return reply;
}

// Accepts a create-review body, records it as sent, and builds the PullReview document the server
// returns.
ForgejoReply FakeForgejo::PostReview(const ForgejoRequest& request) {
  nlohmann::json payload = nlohmann::json::parse(request.body, nullptr, false);
  const std::string url = BaseURL() + "/api/swagger";
  // Any body that does not parse to an object, malformed JSON included, gets 422 and is not
  // recorded.
  if (!payload.is_object()) {
    return Json(422, {{"message", "invalid request body"}, {"url", url}});
  }
  std::string body = payload.value("body", "");
  // Only an array counts; a `comments` value that is not an array counts as 0.
  size_t comments =
      payload.contains("comments") && payload["comments"].is_array()
          ? payload["comments"].size()
          : 0;
  // Only a COMMENT event needs text: with an empty body and no line comments it is refused, while
  // any other event passes with both empty.
  if (payload.value("event", "") == "COMMENT" && body.empty() &&
      comments == 0) {
    return Json(422,
                {{"message", "review event COMMENT requires a body or comment"},
                 {"url", url}});
  }
  // Until unlock, the review and its line comments take ids from next_id_ and join reviews_ in one
  // step, so concurrent posts never share an id.
  std::unique_lock lock(mu_);
  posted_reviews_.push_back(request.body);
  ordered_json doc = ordered_json::object();
  doc["id"] = next_id_++;
  doc["user"] = BotUser();
  doc["team"] = nullptr;
  // Any event other than COMMENT, including none at all, is listed as PENDING.
  doc["state"] =
      payload.value("event", "") == "COMMENT" ? "COMMENT" : "PENDING";
  doc["body"] = body;
  doc["commit_id"] = payload.value("commit_id", "");
  doc["stale"] = false;
  doc["official"] = false;
  doc["dismissed"] = false;
  doc["comments_count"] = comments;
  doc["submitted_at"] = kTimestamp;
  doc["updated_at"] = kTimestamp;
  doc["html_url"] = BaseURL() + "/" + pr_.owner + "/" + pr_.repo + "/pulls/" +
                    std::to_string(pr_.index);
  doc["pull_request_url"] = doc["html_url"];
  // The line comments, as the review's comment listing serves them.
  ordered_json lines = ordered_json::array();
  if (comments > 0) {
    for (const nlohmann::json& c : payload["comments"]) {
      ordered_json line = ordered_json::object();
      line["id"] = next_id_++;
      line["body"] = c.value("body", "");
      line["user"] = BotUser();
      line["resolver"] = nullptr;
      line["pull_request_review_id"] = doc["id"];
      line["path"] = c.value("path", "");
      line["commit_id"] = doc["commit_id"];
      // new_position and old_position of the request become position and original_position;
      // missing ones read as 0.
      line["position"] = c.value("new_position", 0);
      line["original_position"] = c.value("old_position", 0);
      line["created_at"] = kTimestamp;
      line["updated_at"] = kTimestamp;
      lines.push_back(std::move(line));
    }
  }
  const int64_t review_id = doc["id"];
  reviews_.push_back(doc);
  // Stored even when empty, so the review's comment listing answers an empty array.
  review_comments_[review_id] = std::move(lines);
  // Released before RouteReview, which takes mu_ itself.
  lock.unlock();
  RouteReview(review_id);
  // Answered with 200 and the review document, where comments and statuses get 201.
  return Json(200, doc);
}

// Accepts only an object whose body is a non-empty string; anything else gets 422 and is not
// recorded.
ForgejoReply FakeForgejo::PostComment(const ForgejoRequest& request) {
  nlohmann::json payload = nlohmann::json::parse(request.body, nullptr, false);
  if (!payload.is_object() || !payload.contains("body") ||
      !payload["body"].is_string() ||
      payload["body"].get<std::string>().empty()) {
    return Json(422, {{"message", "[Body]: Required"},
                      {"url", BaseURL() + "/api/swagger"}});
  }
  std::unique_lock lock(mu_);
  posted_comments_.push_back(request.body);
  ordered_json doc = ordered_json::object();
  // Issue comments draw from the same next_id_ as reviews and line comments, so no two of them
  // share an id.
  const int64_t id = next_id_++;
  const std::string pr_url = BaseURL() + "/" + pr_.owner + "/" + pr_.repo +
                             "/pulls/" + std::to_string(pr_.index);
  doc["id"] = id;
  // E.g. id 9003 on pull 7 gives <base>/<owner>/<repo>/pulls/7#issuecomment-9003.
  doc["html_url"] = pr_url + "#issuecomment-" + std::to_string(id);
  doc["pull_request_url"] = pr_url;
  doc["issue_url"] = "";
  doc["user"] = BotUser();
  doc["original_author"] = "";
  doc["original_author_id"] = 0;
  doc["body"] = payload["body"];
  doc["assets"] = ordered_json::array();
  doc["created_at"] = kTimestamp;
  doc["updated_at"] = kTimestamp;
  // Later reads of the conversation see the new comment, as on the server.
  ordered_json list = ordered_json::parse(pr_.comments_json, nullptr, false);
  // A stored list that does not parse as an array is replaced by an empty one, and its content is
  // lost.
  if (!list.is_array()) list = ordered_json::array();
  list.push_back(doc);
  pr_.comments_json = list.dump();
  lock.unlock();
  // After unlocking, the new comment gets its PATCH route, so it can be edited like the sample's
  // comments.
  RouteComment(id);
  return Json(201, doc);
}

std::vector<nlohmann::json> FakeForgejo::Statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

// Built from the pull request and head sha that ServePullRequest stores; before that call the
// owner, repository and sha are all empty.
std::string FakeForgejo::StatusesPath() const {
  std::lock_guard lock(mu_);
  return RepoPath(pr_.owner, pr_.repo, "/statuses/" + head_sha_);
}

// The server trims the texts and does not check the state against its list.
ForgejoReply FakeForgejo::PostStatus(const ForgejoRequest& request) {
  nlohmann::json payload = nlohmann::json::parse(request.body, nullptr, false);
  if (!payload.is_object()) {
    return Json(422, {{"message", "invalid request body"},
                      {"url", BaseURL() + "/api/swagger"}});
  }
  std::lock_guard lock(mu_);
  // The head commit's sha overwrites any sha in the body, so every entry of Statuses() names the
  // commit of this route.
  payload["sha"] = head_sha_;
  statuses_.push_back(payload);
  ordered_json doc = ordered_json::object();
  // The id is the status's 1-based position in statuses_, e.g. the third post gets id 3; these ids
  // do not come from next_id_.
  doc["id"] = static_cast<int64_t>(statuses_.size());
  doc["status"] = payload.value("state", "");
  doc["target_url"] = payload.value("target_url", "");
  doc["description"] = payload.value("description", "");
  doc["url"] = BaseURL() + "/api/v1" + request.path;
  doc["context"] = payload.value("context", "");
  doc["creator"] = BotUser();
  doc["created_at"] = kTimestamp;
  doc["updated_at"] = kTimestamp;
  return Json(201, doc);
}

// Registers a PATCH for one comment id; its handler searches the current list at request time, so
// it sees earlier edits and added comments.
void FakeForgejo::RouteComment(int64_t id) {
  std::string target;
  {
    std::lock_guard lock(mu_);
    target =
        RepoPath(pr_.owner, pr_.repo, "/issues/comments/" + std::to_string(id));
  }
  Handle("PATCH", target, [this, id](const ForgejoRequest& r) {
    nlohmann::json payload = nlohmann::json::parse(r.body, nullptr, false);
    // Unlike posting, an empty string is accepted as the new body.
    if (!payload.is_object() || !payload.contains("body") ||
        !payload["body"].is_string()) {
      return Json(422, {{"message", "[Body]: Required"},
                        {"url", BaseURL() + "/api/swagger"}});
    }
    std::lock_guard lock(mu_);
    ordered_json list = ordered_json::parse(pr_.comments_json, nullptr, false);
    if (!list.is_array()) list = ordered_json::array();
    // The first entry with a matching id is changed and the whole list written back; when no entry
    // has that id, the reply is 404.
    for (ordered_json& c : list) {
      if (c.value("id", int64_t{0}) != id) continue;
      c["body"] = payload["body"];
      pr_.comments_json = list.dump();
      return Json(200, c);
    }
    return Json(404, {{"message", "comment does not exist"},
                      {"url", BaseURL() + "/api/swagger"}});
  });
}

// The route reads review_comments_ at request time under mu_; PostReview fills the entry before it
// calls this.
void FakeForgejo::RouteReview(int64_t id) {
  std::string target;
  {
    std::lock_guard lock(mu_);
    target = RepoPath(pr_.owner, pr_.repo,
                      "/pulls/" + std::to_string(pr_.index) + "/reviews/" +
                          std::to_string(id) + "/comments");
  }
  Handle("GET", target, [this, id](const ForgejoRequest&) {
    std::lock_guard lock(mu_);
    return ForgejoReply{
        200, review_comments_[id].dump(), {}, "application/json;charset=utf-8"};
  });
}

// Writes into pr_.comments_json directly, so the comment shows in the comment listing and in
// Comments() but not in PostedComments(), and it carries only id, user, body and times.
void FakeForgejo::AddComment(const nlohmann::json& user,
                             const std::string& body) {
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    ordered_json list = ordered_json::parse(pr_.comments_json, nullptr, false);
    if (!list.is_array()) list = ordered_json::array();
    id = next_id_++;
    ordered_json doc = ordered_json::object();
    doc["id"] = id;
    doc["user"] = user;
    doc["body"] = body;
    doc["created_at"] = kTimestamp;
    doc["updated_at"] = kTimestamp;
    list.push_back(doc);
    pr_.comments_json = list.dump();
  }
  // Its id comes from next_id_ like a posted comment's, and this route makes it editable.
  RouteComment(id);
}

// Parsed without exceptions, so malformed stored text comes back as a discarded value instead of
// throwing.
nlohmann::json FakeForgejo::Comments() const {
  std::lock_guard lock(mu_);
  return nlohmann::json::parse(pr_.comments_json, nullptr, false);
}

}  // namespace fakes
