// What the fake GitLab and Forgejo servers share: the recorded request and
// the scripted reply, their own path escaping, and a server on 127.0.0.1
// that answers scripted routes, checks a token and records every request.
// Each server's flavour says what a route matches and what its error
// documents look like. Routes and the record may be used from any thread.
#ifndef ORVIK_TESTS_FAKES_FAKE_REST_SERVER_H_
#define ORVIK_TESTS_FAKES_FAKE_REST_SERVER_H_

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/test_http_server.h"

namespace fakes {

struct FakeRequest {
  std::string method;
  // Raw, exactly as sent: "/api/v4/projects/a%2Fb/merge_requests/1?x=y".
  std::string target;
  // The target without its query, still escaped.
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header named `name` (any case), empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Decoded value of query parameter `name`, empty when absent.
  std::string Query(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty: the server's usual JSON content type.
  std::string content_type = "";
};

// Percent-escapes one path segment, keeping the characters the servers'
// routers leave alone. Kept apart from the clients' own escaping so that a
// fault there shows up as an unmatched route.
std::string EscapeSegment(std::string_view segment);
// Escapes each segment of a slash-separated path.
std::string EscapePath(std::string_view path);

// The whole content of a file; aborts when it cannot be read.
std::string ReadFileOrDie(const std::string& path);

class FakeRESTServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  FakeRESTServer(const FakeRESTServer&) = delete;
  FakeRESTServer& operator=(const FakeRESTServer&) = delete;

  int port() const { return http_.port(); }
  // "http://127.0.0.1:<port>", the base URL to configure a client with.
  std::string BaseURL() const { return http_.URL(); }

  // Answers `method` on `route` with `replies` in turn; the last one repeats
  // (an empty list answers 204). A later registration for the same route
  // replaces the earlier one. Unrouted requests get the server's 404.
  void On(std::string method, std::string route,
          std::vector<FakeReply> replies);
  void On(std::string method, std::string route, FakeReply reply);
  // A handler that throws is answered with the server's 500 document.
  void Handle(std::string method, std::string route, Handler handler);
  // A handler for every target whose path (the target without its query) is
  // `path`, tried when no route matches the request.
  void HandlePath(std::string method, std::string path, Handler handler);

  // When set, a request without the server's token header gets its 401.
  void RequireToken(std::string token);

  std::vector<FakeRequest> Requests() const;
  void ClearRequests();

  // Called with each request once it is recorded (for request logs), on the
  // handler threads and outside the server's lock.
  void OnRecord(std::function<void(const FakeRequest&)> observer);

  // Stops listening; waits for running handlers. Idempotent.
  void Stop() { http_.Stop(); }

 protected:
  struct Flavor {
    const char* name;  // "fake_gitlab", in messages
    // Routes match the whole target, query included, or only the path.
    bool route_on_target = false;
    std::string content_type;
    // A request carries token T when header `token_header` is
    // `token_prefix` + T.
    std::string token_header;
    std::string token_prefix;
    // The server's answers to a wrong token, an unknown route and a failed
    // handler (`what` says why).
    FakeReply (*unauthorized)(const std::string& base_url);
    FakeReply (*not_found)(const std::string& base_url);
    FakeReply (*failed)(const std::string& base_url, std::string_view what);
  };

  // Starts listening at once; aborts the program if it cannot bind. A
  // derived server stops in its own destructor, before its state goes.
  explicit FakeRESTServer(Flavor flavor);
  ~FakeRESTServer();

  // Guards the routes and the record, and the derived server's own state.
  mutable std::mutex mu_;

 private:
  struct Route {
    std::vector<FakeReply> replies;
    size_t next = 0;
    Handler handler;
  };

  FakeReply Dispatch(const FakeRequest& request);

  const Flavor flavor_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::map<std::pair<std::string, std::string>, Handler> path_routes_;
  std::vector<FakeRequest> requests_;
  std::string token_;
  std::function<void(const FakeRequest&)> observer_;
  TestHTTPServer http_;
};

}  // namespace fakes

#endif  // ORVIK_TESTS_FAKES_FAKE_REST_SERVER_H_
