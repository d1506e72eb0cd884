#include "fake_forgejo.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fakes {
namespace {

using nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Kept apart from the client's own escaping so that a fault there shows up
// as an unmatched route.
std::string EscapeSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) ||
        std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out += EscapeSegment(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    start = slash + 1;
  }
}

std::string ReadFile(const std::string& path, bool required) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!required) return "";
    std::fprintf(stderr, "fake_forgejo: cannot read %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ForgejoReply Json(int status, const ordered_json& doc) {
  return ForgejoReply{status, doc.dump(), {}, "application/json;charset=utf-8"};
}

// The server's own encoder adds `username` beside `login`.
ordered_json BotUser() {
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

constexpr const char* kTimestamp = "2026-12-14T08:00:00Z";

}  // namespace

std::string ForgejoRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string ForgejoRequest::Query(std::string_view name) const {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  httplib::Params params;
  httplib::detail::parse_query_text(target.substr(q + 1), params);
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

ForgejoPullRequest ForgejoPullRequest::LoadDir(const std::string& dir) {
  ForgejoPullRequest pr;
  pr.pull_json = ReadFile(dir + "/pull.json", true);
  pr.files_json = ReadFile(dir + "/files.json", true);
  pr.diff = ReadFile(dir + "/pull.diff", true);
  pr.comments_json = ReadFile(dir + "/comments.json", false);
  if (pr.comments_json.empty()) pr.comments_json = "[]";
  try {
    auto doc = nlohmann::json::parse(pr.pull_json);
    pr.owner = doc.at("base").at("repo").at("owner").at("login");
    pr.repo = doc.at("base").at("repo").at("name");
    pr.index = doc.at("number");
    (void)nlohmann::json::parse(pr.files_json).at(0);
    (void)nlohmann::json::parse(pr.comments_json).is_array();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_forgejo: bad sample in %s: %s\n", dir.c_str(),
                 e.what());
    std::abort();
  }
  return pr;
}

FakeForgejo::FakeForgejo() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    ForgejoRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    ForgejoReply reply = Dispatch(r);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake_forgejo: cannot bind 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the loop runs would be lost, and Stop() would then join
  // a server that never ends.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeForgejo::~FakeForgejo() { Stop(); }

void FakeForgejo::Stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeForgejo::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeForgejo::RepoPath(std::string_view owner, std::string_view repo,
                                  std::string_view suffix) {
  return "/api/v1/repos/" + EscapeSegment(owner) + "/" + EscapeSegment(repo) +
         std::string(suffix);
}

void FakeForgejo::On(std::string method, std::string path,
                     std::vector<ForgejoReply> replies) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] =
      Route{std::move(replies), 0, nullptr};
}

void FakeForgejo::On(std::string method, std::string path, ForgejoReply reply) {
  On(std::move(method), std::move(path),
     std::vector<ForgejoReply>{std::move(reply)});
}

void FakeForgejo::Handle(std::string method, std::string path,
                         Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] =
      Route{{}, 0, std::move(handler)};
}

void FakeForgejo::RequireToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeForgejo::OnRecord(
    std::function<void(const ForgejoRequest&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::vector<ForgejoRequest> FakeForgejo::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeForgejo::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::vector<std::string> FakeForgejo::PostedReviews() const {
  std::lock_guard lock(mu_);
  return posted_reviews_;
}

std::vector<std::string> FakeForgejo::PostedComments() const {
  std::lock_guard lock(mu_);
  return posted_comments_;
}

ForgejoReply FakeForgejo::Dispatch(const ForgejoRequest& request) {
  Handler handler;
  ForgejoReply reply;
  bool found = false;
  std::function<void(const ForgejoRequest&)> observer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    observer = observer_;
    if (!token_.empty() &&
        request.Header("Authorization") != "token " + token_) {
      reply = Json(401, {{"message", "user does not exist [uid: 0, name: ]"},
                         {"url", BaseURL() + "/api/swagger"}});
      found = true;
    } else if (auto it = routes_.find({request.method, request.path});
               it != routes_.end()) {
      Route& route = it->second;
      found = true;
      if (route.handler) {
        handler = route.handler;
      } else if (!route.replies.empty()) {
        reply = route.replies[std::min(route.next, route.replies.size() - 1)];
        ++route.next;
      }
    }
  }
  if (observer) observer(request);
  if (handler) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return Json(500,
                  {{"message", e.what()}, {"url", BaseURL() + "/api/swagger"}});
    }
  }
  if (found) return reply;
  return Json(404, {{"errors", ordered_json::array()},
                    {"message", "The target couldn't be found."},
                    {"url", BaseURL() + "/api/swagger"}});
}

void FakeForgejo::ServePullRequest(ForgejoPullRequest pr) {
  const std::string pulls =
      RepoPath(pr.owner, pr.repo, "/pulls/" + std::to_string(pr.index));
  const std::string issue =
      RepoPath(pr.owner, pr.repo, "/issues/" + std::to_string(pr.index));
  std::vector<std::string> raw_paths;
  for (const auto& [key, text] : pr.raw_files) {
    raw_paths.push_back(key.substr(key.find(':') + 1));
  }
  const std::string raw_prefix = RepoPath(pr.owner, pr.repo, "/raw/");
  {
    std::lock_guard lock(mu_);
    pr_ = std::move(pr);
  }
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
  Handle("GET", issue + "/comments", [this](const ForgejoRequest&) {
    std::lock_guard lock(mu_);
    return ForgejoReply{
        200, pr_.comments_json, {}, "application/json;charset=utf-8"};
  });
  Handle("POST", issue + "/comments",
         [this](const ForgejoRequest& r) { return PostComment(r); });
  Handle("POST", pulls + "/reviews",
         [this](const ForgejoRequest& r) { return PostReview(r); });
  for (const std::string& path : raw_paths) {
    Handle(
        "GET", raw_prefix + EscapePath(path),
        [this, path](const ForgejoRequest& r) {
          std::lock_guard lock(mu_);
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

ForgejoReply FakeForgejo::FilesPage(const ForgejoRequest& request) {
  nlohmann::json files;
  {
    std::lock_guard lock(mu_);
    files = nlohmann::json::parse(pr_.files_json);
  }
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
  if (limit <= 0) limit = kDefaultPageSize;
  if (limit > kMaxPageSize) limit = kMaxPageSize;
  const long long total = static_cast<long long>(files.size());
  const long long pages = (total + limit - 1) / limit;

  nlohmann::json out = nlohmann::json::array();
  for (long long i = (page - 1) * limit; i < std::min(page * limit, total);
       ++i) {
    out.push_back(files[static_cast<size_t>(i)]);
  }
  auto link = [&](long long p, const char* rel) {
    return "<" + BaseURL() + request.path + "?limit=" + std::to_string(limit) +
           "&page=" + std::to_string(p) + ">; rel=\"" + rel + "\"";
  };
  std::vector<std::string> links;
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

ForgejoReply FakeForgejo::PostReview(const ForgejoRequest& request) {
  nlohmann::json payload = nlohmann::json::parse(request.body, nullptr, false);
  const std::string url = BaseURL() + "/api/swagger";
  if (!payload.is_object()) {
    return Json(422, {{"message", "invalid request body"}, {"url", url}});
  }
  std::string body = payload.value("body", "");
  size_t comments =
      payload.contains("comments") && payload["comments"].is_array()
          ? payload["comments"].size()
          : 0;
  if (payload.value("event", "") == "COMMENT" && body.empty() &&
      comments == 0) {
    return Json(422,
                {{"message", "review event COMMENT requires a body or comment"},
                 {"url", url}});
  }
  std::lock_guard lock(mu_);
  posted_reviews_.push_back(request.body);
  ordered_json doc = ordered_json::object();
  doc["id"] = next_id_++;
  doc["user"] = BotUser();
  doc["team"] = nullptr;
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
  return Json(200, doc);
}

ForgejoReply FakeForgejo::PostComment(const ForgejoRequest& request) {
  nlohmann::json payload = nlohmann::json::parse(request.body, nullptr, false);
  if (!payload.is_object() || !payload.contains("body") ||
      !payload["body"].is_string() ||
      payload["body"].get<std::string>().empty()) {
    return Json(422, {{"message", "[Body]: Required"},
                      {"url", BaseURL() + "/api/swagger"}});
  }
  std::lock_guard lock(mu_);
  posted_comments_.push_back(request.body);
  ordered_json doc = ordered_json::object();
  const int64_t id = next_id_++;
  const std::string pr_url = BaseURL() + "/" + pr_.owner + "/" + pr_.repo +
                             "/pulls/" + std::to_string(pr_.index);
  doc["id"] = id;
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
  if (!list.is_array()) list = ordered_json::array();
  list.push_back(doc);
  pr_.comments_json = list.dump();
  return Json(201, doc);
}

}  // namespace fakes
