#include "fake_gitlab.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace fakes {
namespace {

GitLabReply Json(int status, const nlohmann::json& doc) {
  return GitLabReply{status, doc.dump(), {}, "application/json"};
}

const nlohmann::json kFakeUser = {{"id", 1},
                                  {"name", "Review Bot"},
                                  {"username", "review-bot"},
                                  {"state", "active"}};

GitLabReply Unauthorized(const std::string&) {
  return Json(401, {{"message", "401 Unauthorized"}});
}

GitLabReply NotFound(const std::string&) {
  return Json(404, {{"message", "404 Not found"}});
}

GitLabReply Failed(const std::string&, std::string_view) {
  return Json(500, {{"message", "500 Internal Server Error"}});
}

}  // namespace

FakeGitLab::FakeGitLab()
    : FakeRESTServer({.name = "fake_gitlab",
                      .route_on_target = true,
                      .content_type = "application/json",
                      .token_header = "PRIVATE-TOKEN",
                      .token_prefix = "",
                      .unauthorized = Unauthorized,
                      .not_found = NotFound,
                      .failed = Failed}) {}

FakeGitLab::~FakeGitLab() { Stop(); }

std::string FakeGitLab::MRTarget(std::string_view project, int64_t iid,
                                 std::string_view suffix) {
  return "/api/v4/projects/" + EscapeSegment(project) + "/merge_requests/" +
         std::to_string(iid) + std::string(suffix);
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
