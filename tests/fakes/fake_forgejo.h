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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace fakes {

struct ForgejoRequest {
  std::string method;
  std::string
      target;        // raw: "/api/v1/repos/o/r/pulls/1/files?page=1&limit=100"
  std::string path;  // target without the query, still escaped
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header named `name` (any case), empty when absent.
  std::string Header(std::string_view name) const;
  // Decoded value of query parameter `name`, empty when absent.
  std::string Query(std::string_view name) const;
};

struct ForgejoReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json;charset=utf-8";
};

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

class FakeForgejo {
 public:
  using Handler = std::function<ForgejoReply(const ForgejoRequest&)>;

  // The real server's page-size rules for the file list.
  static constexpr int kDefaultPageSize = 30;
  static constexpr int kMaxPageSize = 50;

  // Starts listening at once; aborts the program if it cannot bind.
  FakeForgejo();
  ~FakeForgejo();
  FakeForgejo(const FakeForgejo&) = delete;
  FakeForgejo& operator=(const FakeForgejo&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the base URL to configure a client with.
  std::string BaseURL() const;

  // Answers `method` on the escaped `path` with `replies` in turn; the last
  // one repeats. A later registration for the same route replaces the
  // earlier one. Unrouted requests get the server's 404 document.
  void On(std::string method, std::string path,
          std::vector<ForgejoReply> replies);
  void On(std::string method, std::string path, ForgejoReply reply);
  void Handle(std::string method, std::string path, Handler handler);

  // When set, a request without "Authorization: token <token>" gets 401.
  void RequireToken(std::string token);

  // Serves `pr`: metadata, the paged file list, the .diff, issue comments
  // and raw files; POSTed reviews (answered 200 with a PullReview) and
  // issue comments (201 with a Comment, then listed with the others) are
  // recorded.
  void ServePullRequest(ForgejoPullRequest pr);

  // "/api/v1/repos/<escaped owner>/<escaped repo>" + suffix.
  static std::string RepoPath(std::string_view owner, std::string_view repo,
                              std::string_view suffix = "");

  std::vector<ForgejoRequest> Requests() const;
  void ClearRequests();
  // Bodies of the reviews and issue comments posted to the served pull
  // request, parsed as sent, in order.
  std::vector<std::string> PostedReviews() const;
  std::vector<std::string> PostedComments() const;

  // Called with each request once it is recorded (for request logs).
  void OnRecord(std::function<void(const ForgejoRequest&)> observer);

  // Stops listening; waits for running handlers. Idempotent.
  void Stop();

 private:
  struct Route {
    std::vector<ForgejoReply> replies;
    size_t next = 0;
    Handler handler;
  };

  ForgejoReply Dispatch(const ForgejoRequest& request);
  ForgejoReply FilesPage(const ForgejoRequest& request);
  ForgejoReply PostReview(const ForgejoRequest& request);
  ForgejoReply PostComment(const ForgejoRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<ForgejoRequest> requests_;
  std::string token_;
  std::function<void(const ForgejoRequest&)> observer_;
  ForgejoPullRequest pr_;
  std::vector<std::string> posted_reviews_;
  std::vector<std::string> posted_comments_;
  int64_t next_id_ = 9000;
};

}  // namespace fakes

#endif  // ORVIK_TESTS_FAKES_FAKE_FORGEJO_H_
