#include "fake_gitlab.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fakes {
namespace {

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

GitLabReply Json(int status, const nlohmann::json& doc) {
  return GitLabReply{status, doc.dump(), {}, "application/json"};
}

const nlohmann::json kFakeUser = {{"id", 1},
                                  {"name", "Review Bot"},
                                  {"username", "review-bot"},
                                  {"state", "active"}};

}  // namespace

std::string GitLabRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool GitLabRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake_gitlab: cannot read %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

FakeGitLab::FakeGitLab() : server_(std::make_unique<httplib::Server>()) {
  auto answer = [this](const httplib::Request& req, httplib::Response& res,
                       std::string body) {
    GitLabRequest r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = std::move(body);
    GitLabReply reply = Dispatch(r);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type);
  };
  server_->Get(".*",
               [answer](const httplib::Request& req, httplib::Response& res) {
                 answer(req, res, "");
               });
  // A request without Content-Length or Transfer-Encoding has no body (as
  // HTTP/1.1 and GitLab have it); httplib would otherwise wait for one.
  auto with_body = [answer](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    std::string body;
    if (req.has_header("Content-Length") ||
        req.has_header("Transfer-Encoding")) {
      reader([&body](const char* data, size_t len) {
        body.append(data, len);
        return true;
      });
    }
    answer(req, res, std::move(body));
  };
  server_->Post(".*", with_body);
  server_->Put(".*", with_body);
  server_->Patch(".*", with_body);
  server_->Delete(".*", with_body);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake_gitlab: cannot bind 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop has started would be lost and leave Stop()
  // joining a server that never ends.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeGitLab::~FakeGitLab() { Stop(); }

void FakeGitLab::Stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeGitLab::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeGitLab::MRTarget(std::string_view project, int64_t iid,
                                 std::string_view suffix) {
  return "/api/v4/projects/" + EscapeSegment(project) + "/merge_requests/" +
         std::to_string(iid) + std::string(suffix);
}

void FakeGitLab::On(std::string method, std::string target,
                    std::vector<GitLabReply> replies) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(target)}] =
      Route{std::move(replies), 0, nullptr};
}

void FakeGitLab::On(std::string method, std::string target, GitLabReply reply) {
  On(std::move(method), std::move(target),
     std::vector<GitLabReply>{std::move(reply)});
}

void FakeGitLab::Handle(std::string method, std::string target,
                        Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(target)}] =
      Route{{}, 0, std::move(handler)};
}

void FakeGitLab::RequireToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeGitLab::OnRecord(std::function<void(const GitLabRequest&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::vector<GitLabRequest> FakeGitLab::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeGitLab::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

GitLabReply FakeGitLab::Dispatch(const GitLabRequest& request) {
  Handler handler;
  GitLabReply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (observer_) observer_(request);
    if (!token_.empty() && request.Header("PRIVATE-TOKEN") != token_) {
      return Json(401, {{"message", "401 Unauthorized"}});
    }
    auto it = routes_.find({request.method, request.target});
    if (it == routes_.end()) {
      return Json(404, {{"message", "404 Not found"}});
    }
    Route& route = it->second;
    if (route.handler) {
      handler = route.handler;
    } else if (route.replies.empty()) {
      return GitLabReply{204, "", {}, "application/json"};
    } else {
      reply = route.replies[std::min(route.next, route.replies.size() - 1)];
      ++route.next;
      return reply;
    }
  }
  return handler(request);
}

void FakeGitLab::ServeMergeRequest(std::string_view project, int64_t iid,
                                   const std::string& dir) {
  auto serve = [&](const char* file, std::string suffix) {
    std::string path = dir + "/" + file;
    if (!std::filesystem::exists(path)) return;
    On("GET", MRTarget(project, iid, suffix),
       GitLabReply{200, ReadFileOrDie(path), {}, "application/json"});
  };
  serve("merge_request.json", "");
  serve("changes.json", "/changes");
  serve("diffs.json", "/diffs?per_page=100");
  serve("discussions.json", "/discussions?per_page=100");
  serve("notes.json", "/notes?per_page=100&sort=asc");
  serve("notes.json", "/notes?per_page=100&sort=desc");

  auto next_id = [this] {
    std::lock_guard lock(mu_);
    return ++next_note_id_;
  };
  Handle(
      "POST", MRTarget(project, iid, "/discussions"),
      [next_id](const GitLabRequest& r) {
        auto posted = nlohmann::json::parse(r.body, nullptr, false);
        if (posted.is_discarded() || !posted.is_object() ||
            !posted.contains("body")) {
          return Json(400, {{"message", "400 Bad request - body is missing"}});
        }
        int64_t id = next_id();
        nlohmann::json note = {{"id", id},
                               {"type", "DiffNote"},
                               {"body", posted["body"]},
                               {"author", kFakeUser},
                               {"created_at", "2026-01-05T10:00:00.000Z"},
                               {"system", false},
                               {"resolvable", true},
                               {"resolved", false}};
        if (posted.contains("position")) note["position"] = posted["position"];
        char hex[41];
        std::snprintf(hex, sizeof hex, "%040llx",
                      static_cast<unsigned long long>(id));
        return Json(201, {{"id", hex},
                          {"individual_note", false},
                          {"notes", nlohmann::json::array({note})}});
      });
  Handle(
      "POST", MRTarget(project, iid, "/notes"),
      [next_id](const GitLabRequest& r) {
        auto posted = nlohmann::json::parse(r.body, nullptr, false);
        if (posted.is_discarded() || !posted.is_object() ||
            !posted.contains("body")) {
          return Json(400, {{"message", "400 Bad request - body is missing"}});
        }
        return Json(201, {{"id", next_id()},
                          {"body", posted["body"]},
                          {"author", kFakeUser},
                          {"created_at", "2026-01-05T10:00:00.000Z"},
                          {"system", false},
                          {"noteable_type", "MergeRequest"},
                          {"resolvable", false}});
      });
}

}  // namespace fakes
