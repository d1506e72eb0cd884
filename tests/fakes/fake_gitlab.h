// A fake GitLab REST API v4 server for tests and demos: listens on 127.0.0.1
// at an ephemeral port, answers scripted routes matched on the raw request
// target (escaped path and query, exactly as sent) and records every request.
// Routes and the record may be used from any thread.
#ifndef ORVIK_TESTS_FAKES_FAKE_GITLAB_H_
#define ORVIK_TESTS_FAKES_FAKE_GITLAB_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_rest_server.h"

namespace fakes {

using GitLabRequest = FakeRequest;
using GitLabReply = FakeReply;

class FakeGitLab : public FakeRESTServer {
 public:
  // Starts listening at once; aborts the test program if it cannot bind.
  // Routes match the raw target, query included; with RequireToken, a
  // request whose PRIVATE-TOKEN differs gets GitLab's 401.
  FakeGitLab();
  ~FakeGitLab();

  // Serves the JSON array `items` at the escaped `path` to GETs with any
  // query, paged like GitLab's offset pagination: `page` (default 1) and
  // `per_page` (default 20, at most 100) with the headers Link (prev, next,
  // first, last), X-Page, X-Per-Page, X-Next-Page and X-Prev-Page (empty at
  // the ends), X-Total and X-Total-Pages. Routes for an exact target take
  // precedence.
  void ServeList(std::string path, std::string items);

  // Serves one merge request of `project` (unescaped path) from documents in
  // `dir`: merge_request.json, changes.json, diffs.json, discussions.json and
  // notes.json, each route only when its file exists; diffs, discussions and
  // notes are paged lists (ServeList). POSTed discussions and notes are
  // answered with 201 and a document echoing the posted body, written by the
  // token's user (GET /user), and from then on listed with the
  // discussions, as on the server; notes can be edited (PUT), discussions
  // replied to and resolved. Commit statuses of its head commit are answered
  // 201 like the server does (an unknown state: 400).
  void ServeMergeRequest(std::string_view project, int64_t iid,
                         const std::string& dir);

  // Serves `content` as the raw file `path` of `project` (unescaped) on
  // `branch`: GET .../repository/files/<escaped path>/raw?ref=<branch>. The
  // same path on a branch without a file gets GitLab's 404 document.
  void ServeFile(std::string_view project, const std::string& branch,
                 const std::string& path, std::string content);

  // The commit statuses POSTed to the served merge request's head commit
  // (its "sha"), in order: each the posted object with "sha" added.
  std::vector<nlohmann::json> Statuses() const;
  // "/api/v4/projects/<escaped project>/statuses/<sha>" of that commit, to
  // script other answers with On().
  std::string StatusesTarget() const;

  // The served merge request's discussions as they are now.
  nlohmann::json Discussions() const;
  // Adds a note by `author` (a user document) to `discussion`; a discussion
  // id that does not exist starts a new, individual one.
  void AddNote(const std::string& discussion, const nlohmann::json& author,
               const std::string& body);

  // "/api/v4/projects/<escaped project>/merge_requests/<iid>" + suffix.
  static std::string MRTarget(std::string_view project, int64_t iid,
                              std::string_view suffix = "");

 private:
  // Routes for one discussion's replies and resolution, and its notes' edits.
  void RouteDiscussion(const std::string& id);
  void RouteNote(int64_t id);

  // "<project>\n<path>\n<branch>" -> content, for ServeFile.
  std::map<std::string, std::string> files_;
  int64_t next_note_id_ = 5000;
  std::string mr_target_;
  std::string statuses_target_;
  std::vector<nlohmann::json> statuses_;
  nlohmann::json discussions_ = nlohmann::json::array();
};

}  // namespace fakes

#endif  // ORVIK_TESTS_FAKES_FAKE_GITLAB_H_
