/*
 * Implements the fake GitLab v4 server on top of FakeRESTServer, with bare tokens in the
 * PRIVATE-TOKEN header. ServeMergeRequest reads a sample directory and registers fixed replies for
 * the merge request and its changes, paged lists for its diffs and notes, and live routes for
 * commit statuses and discussions; ServeFile and ServeList add raw files and other paged lists.
 * Discussions, statuses, files and the note counter live in members guarded by mu_. Creating a
 * discussion or note takes the next id and then registers follow-up routes through RouteDiscussion
 * and RouteNote, which read mr_target_ and so need ServeMergeRequest to have set it first.
 */
#include "fake_gitlab.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

namespace fakes {
namespace {

// Serializes `doc` with the plain application/json type that GitLab replies carry.
GitLabReply Json(int status, const nlohmann::json& doc) {
  return GitLabReply{status, doc.dump(), {}, "application/json"};
}

// Author of the notes and statuses this server creates itself, and the reply to GET /api/v4/user.
const nlohmann::json kFakeUser = {{"id", 1},
                                  {"name", "Review Bot"},
                                  {"username", "review-bot"},
                                  {"state", "active"}};

// The error hooks ignore the base URL; these error bodies carry only a message.
GitLabReply Unauthorized(const std::string&) {
  return Json(401, {{"message", "401 Unauthorized"}});
}

GitLabReply NotFound(const std::string&) {
  return Json(404, {{"message", "404 Not found"}});
}

GitLabReply Failed(const std::string&, std::string_view) {
  return Json(500, {{"message", "500 Internal Server Error"}});
}

// One page of `items` for `request`, with GitLab's offset-paging headers;
// links name `base_url` + `path`.
GitLabReply ListPage(const GitLabRequest& request, const std::string& base_url,
                     const std::string& path, const nlohmann::json& items) {
  // The query's pairs in order, `page` left out (it is set per link).
  std::vector<std::pair<std::string, std::string>> params;
  // Defaults when the query omits them: page 1 and 20 per page.
  long long page = 1;
  long long per_page = 20;
  // The query is split by hand from request.target, with names and values kept as sent, still
  // percent-encoded; a pair without '=' gets an empty value.
  size_t q = request.target.find('?');
  std::string query =
      q == std::string::npos ? "" : request.target.substr(q + 1);
  for (size_t pos = 0; pos < query.size();) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    // page is left out of params because each link sets its own; per_page stays in params with its
    // value as sent.
    if (name == "page") {
      // atoll gives 0 for a non-number, which the clamps below turn into the default.
      page = std::atoll(value.c_str());
    } else {
      if (name == "per_page") per_page = std::atoll(value.c_str());
      params.emplace_back(name, value);
    }
    pos = amp + 1;
  }
  if (page < 1) page = 1;
  if (per_page < 1) per_page = 20;
  // E.g. per_page=500 serves 100 items a page, and per_page=0 falls back to 20.
  if (per_page > 100) per_page = 100;

  const long long total = static_cast<long long>(items.size());
  // At least one page, even for an empty list, so X-Total-Pages is then 1 and first and last both
  // point to page 1. E.g. 45 items at 20 per page give 3 pages, and page 2 holds items 20 to 39.
  const long long pages = std::max(1LL, (total + per_page - 1) / per_page);
  nlohmann::json out = nlohmann::json::array();
  // A page past the last one yields an empty array.
  for (long long i = (page - 1) * per_page;
       i < std::min(page * per_page, total); ++i) {
    out.push_back(items[static_cast<size_t>(i)]);
  }
  std::string link;
  // Each link repeats the other query pairs in their order and ends with its page, e.g.
  // <base/path?per_page=20&page=3>; rel="next".
  auto add_link = [&](long long p, const char* rel) {
    if (!link.empty()) link.append(", ");
    link.append("<").append(base_url).append(path).append("?");
    for (const auto& [name, value] : params) {
      link.append(name).append("=").append(value).append("&");
    }
    link.append("page=").append(std::to_string(p));
    link.append(">; rel=\"").append(rel).append("\"");
  };
  // prev and next appear only when that page exists, while first and last are always present; for
  // page 2 of 3 the order is prev, next, first, last.
  if (page > 1) add_link(page - 1, "prev");
  if (page < pages) add_link(page + 1, "next");
  add_link(1, "first");
  add_link(pages, "last");

  GitLabReply reply{200, out.dump(), {}, "application/json"};
  // X-Next-Page and X-Prev-Page are present but empty at the ends of the list.
  reply.headers = {
      {"Link", link},
      {"X-Page", std::to_string(page)},
      {"X-Per-Page", std::to_string(per_page)},
      {"X-Next-Page", page < pages ? std::to_string(page + 1) : ""},
      {"X-Prev-Page", page > 1 ? std::to_string(page - 1) : ""},
      {"X-Total", std::to_string(total)},
      {"X-Total-Pages", std::to_string(pages)},
  };
  return reply;
}

}  // namespace

// Tokens arrive bare in PRIVATE-TOKEN, with no prefix; the hooks above supply the bodies for 401,
// 404 and 500.
FakeGitLab::FakeGitLab()
    : FakeRESTServer({.name = "fake_gitlab",
                      .route_on_target = true,
                      .content_type = "application/json",
                      .token_header = "PRIVATE-TOKEN",
                      .token_prefix = "",
                      .unauthorized = Unauthorized,
                      .not_found = NotFound,
                      .failed = Failed}) {}

// Stop() is called here, while the members the handlers use still exist; the base destructor would
// run only after they are destroyed.
FakeGitLab::~FakeGitLab() { Stop(); }

// `project` goes through EscapeSegment as a single segment, while `suffix` is appended unescaped.
std::string FakeGitLab::MRTarget(std::string_view project, int64_t iid,
                                 std::string_view suffix) {
  return "/api/v4/projects/" + EscapeSegment(project) + "/merge_requests/" +
         std::to_string(iid) + std::string(suffix);
}

// `items` is parsed once here, where malformed text throws, and the handler shares it read-only;
// BaseURL() is taken now, at registration, for the page links.
void FakeGitLab::ServeList(std::string path, std::string items) {
  auto doc =
      std::make_shared<const nlohmann::json>(nlohmann::json::parse(items));
  std::string base_url = BaseURL();
  HandlePath("GET", path, [doc, base_url, path](const GitLabRequest& request) {
    return ListPage(request, base_url, path, *doc);
  });
}

void FakeGitLab::ServeFile(std::string_view project, const std::string& branch,
                           const std::string& path, std::string content) {
  // Files are keyed "<project>\n<path>\n<branch>". The handler appends the request's ref, so one
  // route serves every branch stored for that path, and any other ref gets 404.
  const std::string prefix = std::string(project) + "\n" + path + "\n";
  {
    std::lock_guard lock(mu_);
    files_[prefix + branch] = std::move(content);
  }
  // Registering the same project and path again builds the same lookup, so whichever handler
  // answers sees every branch stored.
  HandlePath("GET",
             "/api/v4/projects/" + EscapeSegment(project) +
                 "/repository/files/" + EscapeSegment(path) + "/raw",
             [this, prefix](const GitLabRequest& request) {
               std::lock_guard lock(mu_);
               auto it = files_.find(prefix + request.Query("ref"));
               if (it == files_.end()) {
                 return Json(404, {{"message", "404 File Not Found"}});
               }
               return GitLabReply{200, it->second, {}, "text/plain"};
             });
}

void FakeGitLab::ServeMergeRequest(std::string_view project, int64_t iid,
                                   const std::string& dir) {
  // Each fixed reply is read once now, so later changes to the file go unseen; a file missing from
  // `dir` leaves its route unregistered.
  auto serve = [&](const char* file, std::string suffix) {
    std::string path = dir + "/" + file;
    if (!std::filesystem::exists(path)) return;
    On("GET", MRTarget(project, iid, suffix),
       GitLabReply{200, ReadFileOrDie(path), {}, "application/json"});
  };
  serve("merge_request.json", "");
  serve("changes.json", "/changes");
  // diffs.json and notes.json are served through ListPage, so they answer page and per_page
  // queries.
  for (const char* list : {"diffs", "notes"}) {
    std::string path = dir + "/" + list + ".json";
    if (std::filesystem::exists(path)) {
      ServeList(MRTarget(project, iid, std::string("/") + list),
                ReadFileOrDie(path));
    }
  }
  // Registered whatever the directory holds.
  On("GET", "/api/v4/user", Json(200, kFakeUser));

  const std::string mr = MRTarget(project, iid);
  // Statuses are routed only when merge_request.json exists, for the sha it names, which is empty
  // if the file has none.
  if (std::string path = dir + "/merge_request.json";
      std::filesystem::exists(path)) {
    const std::string sha =
        nlohmann::json::parse(ReadFileOrDie(path)).value("sha", "");
    const std::string target =
        "/api/v4/projects/" + EscapeSegment(project) + "/statuses/" + sha;
    {
      std::lock_guard lock(mu_);
      statuses_target_ = target;
    }
    Handle("POST", target, [this, sha](const GitLabRequest& r) {
      auto posted = nlohmann::json::parse(r.body, nullptr, false);
      // Only these six state names are accepted; a missing or unknown state gets 400 and is not
      // recorded.
      static const char* const kStates[] = {"pending", "running",  "success",
                                            "failed",  "canceled", "skipped"};
      if (!posted.is_object() || !posted.contains("state") ||
          std::find(std::begin(kStates), std::end(kStates),
                    posted["state"].get<std::string>()) == std::end(kStates)) {
        return Json(400, {{"error", "state does not have a valid value"}});
      }
      std::lock_guard lock(mu_);
      // The merge request's sha overwrites any sha in the body, so every entry of Statuses() names
      // the routed commit.
      posted["sha"] = sha;
      statuses_.push_back(posted);
      // name falls back to context, then to "default"; the id is the status's 1-based position in
      // statuses_.
      return Json(
          201,
          {{"author", kFakeUser},
           {"name", posted.value("name", posted.value("context", "default"))},
           {"sha", sha},
           {"status", posted["state"]},
           {"coverage", nullptr},
           {"description", posted.value("description", "")},
           {"id", static_cast<int64_t>(statuses_.size())},
           {"target_url", posted.value("target_url", "")},
           {"ref", nullptr},
           {"started_at", nullptr},
           {"created_at", "2026-01-05T10:00:00.000Z"},
           {"allow_failure", false},
           {"finished_at", nullptr}});
    });
  }
  // discussions.json is optional; without it the list starts empty.
  nlohmann::json loaded = nlohmann::json::array();
  if (std::string path = dir + "/discussions.json";
      std::filesystem::exists(path)) {
    loaded = nlohmann::json::parse(ReadFileOrDie(path));
  }
  {
    std::lock_guard lock(mu_);
    // mr_target_ must be set before the loop below, because RouteDiscussion and RouteNote build
    // their paths from it.
    mr_target_ = mr;
    discussions_ = loaded;
  }
  // Every loaded discussion and each of its notes gets its routes, so sample threads can be
  // replied to, resolved and edited; a note without an id routes id 0.
  for (const nlohmann::json& d : loaded) {
    RouteDiscussion(d.value("id", ""));
    for (const nlohmann::json& n : d.value("notes", nlohmann::json::array())) {
      RouteNote(n.value("id", int64_t{0}));
    }
  }
  const std::string base_url = BaseURL();
  // The list is copied at each request, so discussions and notes posted since show up in later
  // pages.
  HandlePath("GET", mr + "/discussions",
             [this, base_url, mr](const GitLabRequest& request) {
               nlohmann::json now = Discussions();
               return ListPage(request, base_url, mr + "/discussions", now);
             });

  Handle("POST", mr + "/discussions", [this](const GitLabRequest& r) {
    auto posted = nlohmann::json::parse(r.body, nullptr, false);
    if (posted.is_discarded() || !posted.is_object() ||
        !posted.contains("body")) {
      return Json(400, {{"message", "400 Bad request - body is missing"}});
    }
    nlohmann::json discussion;
    int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      // next_note_id_ is shared by new discussions, notes and AddNote, so their note ids never
      // repeat.
      id = ++next_note_id_;
      nlohmann::json note = {{"id", id},
                             {"type", "DiffNote"},
                             {"body", posted["body"]},
                             {"author", kFakeUser},
                             {"created_at", "2026-01-05T10:00:00.000Z"},
                             {"system", false},
                             {"resolvable", true},
                             {"resolved", false}};
      if (posted.contains("position")) note["position"] = posted["position"];
      // The discussion id is the note id as 40 lowercase hex digits, zero-padded, e.g. note 12
      // gives 39 zeros followed by c.
      char hex[41];
      std::snprintf(hex, sizeof hex, "%040llx",
                    static_cast<unsigned long long>(id));
      discussion = {{"id", hex},
                    {"individual_note", false},
                    {"notes", nlohmann::json::array({note})}};
      discussions_.push_back(discussion);
    }
    // Routes are added after the lock is released, since RouteDiscussion and RouteNote take mu_
    // themselves.
    RouteDiscussion(discussion["id"]);
    RouteNote(id);
    return Json(201, discussion);
  });
  // A note on the merge request itself becomes an individual-note discussion that holds only that
  // note and is not resolvable; the reply is the note, not the discussion.
  Handle("POST", mr + "/notes", [this](const GitLabRequest& r) {
    auto posted = nlohmann::json::parse(r.body, nullptr, false);
    if (posted.is_discarded() || !posted.is_object() ||
        !posted.contains("body")) {
      return Json(400, {{"message", "400 Bad request - body is missing"}});
    }
    nlohmann::json note;
    {
      std::lock_guard lock(mu_);
      note = {
          {"id", ++next_note_id_}, {"body", posted["body"]},
          {"author", kFakeUser},   {"created_at", "2026-01-05T10:00:00.000Z"},
          {"system", false},       {"noteable_type", "MergeRequest"},
          {"resolvable", false}};
      char hex[41];
      std::snprintf(hex, sizeof hex, "%040llx",
                    static_cast<unsigned long long>(note["id"].get<int64_t>()));
      discussions_.push_back({{"id", hex},
                              {"individual_note", true},
                              {"notes", nlohmann::json::array({note})}});
    }
    RouteNote(note["id"]);
    return Json(201, note);
  });
}

std::vector<nlohmann::json> FakeGitLab::Statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

std::string FakeGitLab::StatusesTarget() const {
  std::lock_guard lock(mu_);
  return statuses_target_;
}

nlohmann::json FakeGitLab::Discussions() const {
  std::lock_guard lock(mu_);
  return discussions_;
}

// Appends to the discussion whose id is `discussion`, copying resolvable and resolved from its
// first note so that a reply follows the thread's state; an unknown id starts a new
// individual-note discussion under that id.
void FakeGitLab::AddNote(const std::string& discussion,
                         const nlohmann::json& author,
                         const std::string& body) {
  std::lock_guard lock(mu_);
  nlohmann::json note = {{"id", ++next_note_id_},
                         {"type", "DiscussionNote"},
                         {"body", body},
                         {"author", author},
                         {"created_at", "2026-01-06T10:00:00.000Z"},
                         {"system", false},
                         {"resolvable", false}};
  for (nlohmann::json& d : discussions_) {
    if (d["id"] == discussion) {
      note["resolvable"] = d["notes"][0].value("resolvable", false);
      note["resolved"] = d["notes"][0].value("resolved", false);
      d["notes"].push_back(note);
      return;
    }
  }
  discussions_.push_back({{"id", discussion},
                          {"individual_note", true},
                          {"notes", nlohmann::json::array({note})}});
}

// Registers the routes for replying to and resolving one discussion; both handlers look the id up
// in discussions_ at request time.
void FakeGitLab::RouteDiscussion(const std::string& id) {
  std::string target;
  {
    std::lock_guard lock(mu_);
    target = mr_target_ + "/discussions/" + id;
  }
  Handle("POST", target + "/notes", [this, id](const GitLabRequest& r) {
    auto posted = nlohmann::json::parse(r.body, nullptr, false);
    if (posted.is_discarded() || !posted.is_object() ||
        !posted.contains("body")) {
      return Json(400, {{"message", "400 Bad request - body is missing"}});
    }
    // AddNote locks mu_ itself, so it runs before the lock below, which then finds the note
    // AddNote just appended as the last one.
    AddNote(id, kFakeUser, posted["body"]);
    std::lock_guard lock(mu_);
    for (const nlohmann::json& d : discussions_) {
      if (d["id"] == id) return Json(201, d["notes"].back());
    }
    return Json(404, {{"message", "404 Not found"}});
  });
  // resolved must be a boolean; it is written only to notes marked resolvable, and the whole
  // discussion is returned.
  Handle("PUT", target, [this, id](const GitLabRequest& r) {
    auto posted = nlohmann::json::parse(r.body, nullptr, false);
    if (posted.is_discarded() || !posted.is_object() ||
        !posted.contains("resolved") || !posted["resolved"].is_boolean()) {
      return Json(400, {{"message", "400 Bad request - resolved is missing"}});
    }
    std::lock_guard lock(mu_);
    for (nlohmann::json& d : discussions_) {
      if (d["id"] != id) continue;
      for (nlohmann::json& n : d["notes"]) {
        if (n.value("resolvable", false)) n["resolved"] = posted["resolved"];
      }
      return Json(200, d);
    }
    return Json(404, {{"message", "404 Not found"}});
  });
}

// Registers the edit of one note; the handler scans every discussion for the id at request time.
void FakeGitLab::RouteNote(int64_t id) {
  std::string target;
  {
    std::lock_guard lock(mu_);
    target = mr_target_ + "/notes/" + std::to_string(id);
  }
  Handle("PUT", target, [this, id](const GitLabRequest& r) {
    auto posted = nlohmann::json::parse(r.body, nullptr, false);
    if (posted.is_discarded() || !posted.is_object() ||
        !posted.contains("body")) {
      return Json(400, {{"message", "400 Bad request - body is missing"}});
    }
    std::lock_guard lock(mu_);
    for (nlohmann::json& d : discussions_) {
      for (nlohmann::json& n : d["notes"]) {
        if (n.value("id", int64_t{0}) != id) continue;
        n["body"] = posted["body"];
        return Json(200, n);
      }
    }
    return Json(404, {{"message", "404 Not found"}});
  });
}

}  // namespace fakes
