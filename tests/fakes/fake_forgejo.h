// A fake Forgejo REST API v1 server for tests and demos: listens on
// 127.0.0.1 at an ephemeral port, answers scripted routes matched on the
// method and the raw (escaped) request path without its query, and records
// every request. Its sample pull request answers like the real server: the
// file list is paged with `limit` capped at 50 and the paging headers
// X-Total-Count, X-Page, X-PerPage, X-PageCount, X-HasMore and Link.
// Routes and the record may be used from any thread.
#ifndef ORVIK_TESTS_FAKES_FAKE_FORGEJO_H_
#define ORVIK_TESTS_FAKES_FAKE_FORGEJO_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_rest_server.h"

namespace fakes {

using ForgejoRequest = FakeRequest;
using ForgejoReply = FakeReply;

// One pull request as the server stores it. Documents are JSON texts shaped
// like the real server's (see fake_forgejo_data/).
struct ForgejoPullRequest {
  std::string owner;
  std::string repo;
  int64_t index = 0;
  std::string pull_json;      // GET .../pulls/{index}
  std::string files_json;     // the whole file list, an array
  std::string diff;           // GET .../pulls/{index}.diff
  std::string comments_json;  // issue comments, an array
  // Raw files by "<ref>:<path>" (GET .../raw/{path}?ref=).
  std::map<std::string, std::string> raw_files;

  // Reads pull.json, files.json, pull.diff and comments.json from `dir`
  // (comments.json may be missing); owner, repository and index come from
  // pull.json's base.repo.owner.login, base.repo.name and number. Aborts
  // when a required file is missing or malformed.
  static ForgejoPullRequest LoadDir(const std::string& dir);
};

class FakeForgejo : public FakeRESTServer {
 public:
  // The real server's page-size rules for the file list.
  static constexpr int kDefaultPageSize = 30;
  static constexpr int kMaxPageSize = 50;

  // Starts listening at once; aborts the program if it cannot bind. Routes
  // match the escaped path without its query; with RequireToken, a request
  // without "Authorization: token <token>" gets 401.
  FakeForgejo();
  ~FakeForgejo();

  // Serves `pr`: metadata, the paged file list, the .diff, issue comments,
  // reviews with their line comments, raw files and the token's user (GET
  // /user); POSTed commit statuses of the head commit (201 with a
  // CommitStatus), reviews (answered 200 with a PullReview) and issue
  // comments (201 with a Comment) are recorded and from then on listed with
  // the others, as on the server; issue comments can be edited (PATCH).
  void ServePullRequest(ForgejoPullRequest pr);

  // "/api/v1/repos/<escaped owner>/<escaped repo>" + suffix.
  static std::string RepoPath(std::string_view owner, std::string_view repo,
                              std::string_view suffix = "");

  // Bodies of the reviews and issue comments posted to the served pull
  // request, parsed as sent, in order.
  std::vector<std::string> PostedReviews() const;
  std::vector<std::string> PostedComments() const;

  // The commit statuses POSTed to the pull request's head commit, in order:
  // each the posted object with "sha" added.
  std::vector<nlohmann::json> Statuses() const;
  // "/api/v1/repos/<owner>/<repo>/statuses/<head sha>" of the served pull
  // request, to script other answers with On().
  std::string StatusesPath() const;

  // Adds an issue comment by `user` (a user document), as if posted by
  // someone else.
  void AddComment(const nlohmann::json& user, const std::string& body);
  // The issue comments as they are now, an array.
  nlohmann::json Comments() const;

 private:
  ForgejoReply FilesPage(const ForgejoRequest& request);
  ForgejoReply PostReview(const ForgejoRequest& request);
  ForgejoReply PostComment(const ForgejoRequest& request);
  ForgejoReply PostStatus(const ForgejoRequest& request);
  // Routes the edit of issue comment `id`.
  void RouteComment(int64_t id);
  // Routes the line comments of review `id`.
  void RouteReview(int64_t id);

  ForgejoPullRequest pr_;
  std::vector<std::string> posted_reviews_;
  std::vector<std::string> posted_comments_;
  std::string head_sha_;
  std::vector<nlohmann::json> statuses_;
  int64_t next_id_ = 9000;
  nlohmann::ordered_json reviews_ = nlohmann::ordered_json::array();
  std::map<int64_t, nlohmann::ordered_json> review_comments_;
};

}  // namespace fakes

#endif  // ORVIK_TESTS_FAKES_FAKE_FORGEJO_H_
