// A fake GitLab REST API v4 server for tests and demos: listens on 127.0.0.1
// at an ephemeral port, answers scripted routes matched on the raw request
// target (escaped path and query, exactly as sent) and records every request.
// Routes and the record may be used from any thread.
#ifndef ORVIK_TESTS_FAKES_FAKE_GITLAB_H_
#define ORVIK_TESTS_FAKES_FAKE_GITLAB_H_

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

struct GitLabRequest {
  std::string method;
  std::string target;  // raw: "/api/v4/projects/a%2Fb/merge_requests/1?x=y"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header named `name` (any case), empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct GitLabReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
};

class FakeGitLab {
 public:
  using Handler = std::function<GitLabReply(const GitLabRequest&)>;

  // Starts listening at once; aborts the test program if it cannot bind.
  FakeGitLab();
  ~FakeGitLab();
  FakeGitLab(const FakeGitLab&) = delete;
  FakeGitLab& operator=(const FakeGitLab&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the base URL to configure a client with.
  std::string BaseURL() const;

  // Answers `method` on `target` with `replies` in turn; the last one repeats.
  // A later registration for the same route replaces the earlier one.
  void On(std::string method, std::string target,
          std::vector<GitLabReply> replies);
  void On(std::string method, std::string target, GitLabReply reply);
  void Handle(std::string method, std::string target, Handler handler);

  // When set, a request whose PRIVATE-TOKEN differs gets GitLab's 401.
  void RequireToken(std::string token);

  // Serves one merge request of `project` (unescaped path) from documents in
  // `dir`: merge_request.json, changes.json, diffs.json, discussions.json and
  // notes.json, each route only when its file exists. POSTed discussions and
  // notes are answered with 201 and a document echoing the posted body.
  void ServeMergeRequest(std::string_view project, int64_t iid,
                         const std::string& dir);

  // "/api/v4/projects/<escaped project>/merge_requests/<iid>" + suffix.
  static std::string MRTarget(std::string_view project, int64_t iid,
                              std::string_view suffix = "");

  std::vector<GitLabRequest> Requests() const;
  void ClearRequests();

  // Called with each request once it is recorded (for request logs).
  void OnRecord(std::function<void(const GitLabRequest&)> observer);

  // Stops listening; waits for running handlers. Idempotent.
  void Stop();

 private:
  struct Route {
    std::vector<GitLabReply> replies;
    size_t next = 0;
    Handler handler;
  };

  GitLabReply Dispatch(const GitLabRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<GitLabRequest> requests_;
  std::string token_;
  std::function<void(const GitLabRequest&)> observer_;
  int64_t next_note_id_ = 5000;
};

// The whole content of a file; aborts when it cannot be read.
std::string ReadFileOrDie(const std::string& path);

}  // namespace fakes

#endif  // ORVIK_TESTS_FAKES_FAKE_GITLAB_H_
