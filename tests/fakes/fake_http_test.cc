// The shared test server and the dispatch rules of the scripted REST fakes
// that every client test leans on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <string>

#include "fake_forgejo.h"
#include "fake_gitlab.h"
#include "fakes/test_http_server.h"

namespace fakes {
namespace {

// Twenty start/stop rounds, each with a second Stop, plus a Stop on a server that was never
// started, must neither hang nor fail. This catches a Stop issued before the listener is ready.
TEST(TestHTTPServerTest, StopRightAfterStartIsNeverLost) {
  for (int i = 0; i < 20; ++i) {
    TestHTTPServer server;
    ASSERT_TRUE(server.Start());
    EXPECT_GT(server.port(), 0);
    server.Stop();
    server.Stop();
  }
  TestHTTPServer never_started;
  never_started.Stop();
}

// A handler added after Start must answer as well as one added before it.
TEST(TestHTTPServerTest, ServesHandlersRegisteredBeforeAndAfterStart) {
  TestHTTPServer server;
  server.server().Get("/before", [](const auto&, auto& res) {
    res.set_content("b", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  server.server().Get("/after", [](const auto&, auto& res) {
    res.set_content("a", "text/plain");
  });
  httplib::Client client(server.URL());
  for (const char* path : {"/before", "/after"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  EXPECT_EQ(server.URL("/x"),
            "http://127.0.0.1:" + std::to_string(server.port()) + "/x");
}

// A status of -1 marks a transport failure, and `body` then holds httplib's error text.
struct Exchange {
  int status;
  std::string body;
};

// A POST with a null `body` is sent with no body at all; the token test expects it to be recorded
// as an empty body.
Exchange Send(const FakeRESTServer& server, const std::string& method,
              const std::string& target, const httplib::Headers& headers = {},
              const char* body = nullptr) {
  httplib::Client client(server.BaseURL());
  httplib::Result res = method == "GET" ? client.Get(target, headers)
                        : body == nullptr
                            ? client.Post(target, headers)
                            : client.Post(target, headers, body, "text/plain");
  if (!res) return {-1, httplib::to_string(res.error())};
  return {res->status, res->body};
}

// Each case sends one GET. want_body only has to appear somewhere in the reply, so the GitLab 404
// and 500 documents and the Forgejo error text are checked by a fragment.
TEST(FakeRESTServerTest, RoutesRepliesAndFailuresPerFlavour) {
  FakeGitLab gitlab;
  gitlab.On("GET", "/r?x=1", {{200, "one", {}}, {201, "two", {}}});
  gitlab.On("GET", "/empty", std::vector<FakeReply>{});
  gitlab.Handle("GET", "/throws", [](const FakeRequest&) -> FakeReply {
    throw std::runtime_error("boom");
  });
  FakeForgejo forgejo;
  forgejo.On("GET", "/r", FakeReply{200, "path", {}});
  forgejo.Handle("GET", "/throws", [](const FakeRequest&) -> FakeReply {
    throw std::runtime_error("boom");
  });

  struct Case {
    const FakeRESTServer* server;
    std::string target;
    int want_status;
    std::string want_body;  // a part of it
  } cases[] = {
      // GitLab routes on the whole target; the last reply repeats.
      {&gitlab, "/r?x=1", 200, "one"},
      {&gitlab, "/r?x=1", 201, "two"},
      {&gitlab, "/r?x=1", 201, "two"},
      {&gitlab, "/r", 404, R"({"message":"404 Not found"})"},
      {&gitlab, "/empty", 204, ""},
      {&gitlab, "/throws", 500, "500 Internal Server Error"},
      // Forgejo routes on the path alone.
      {&forgejo, "/r?x=1", 200, "path"},
      {&forgejo, "/nothing", 404, "The target couldn't be found."},
      {&forgejo, "/throws", 500, R"("message":"boom")"},
  };
  for (const Case& c : cases) {
    Exchange got = Send(*c.server, "GET", c.target);
    EXPECT_EQ(got.status, c.want_status) << c.target;
    EXPECT_NE(got.body.find(c.want_body), std::string::npos)
        << c.target << ": " << got.body;
  }
  // The GitLab fake received six requests, one per GitLab case; the Forgejo requests are recorded
  // by its own server.
  EXPECT_EQ(gitlab.Requests().size(), 6u);
  gitlab.ClearRequests();
  EXPECT_TRUE(gitlab.Requests().empty());
}

TEST(FakeRESTServerTest, TokensHeadersQueriesAndBodies) {
  FakeGitLab gitlab;
  gitlab.RequireToken("tok");
  gitlab.On("POST", "/p", FakeReply{201, "{}", {}});
  gitlab.On("POST", "/p?a=b%2Fc", FakeReply{201, "{}", {}});
  FakeForgejo forgejo;
  forgejo.RequireToken("tok");
  forgejo.On("GET", "/g", FakeReply{200, "{}", {}});

  // Header names match in any letter case, so "private-token" passes, while a wrong value gets
  // 401.
  EXPECT_EQ(Send(gitlab, "POST", "/p", {{"private-token", "tok"}}).status, 201);
  EXPECT_EQ(Send(gitlab, "POST", "/p", {{"PRIVATE-TOKEN", "other"}}).status,
            401);
  EXPECT_EQ(Send(forgejo, "GET", "/g", {{"Authorization", "token tok"}}).status,
            200);
  // Forgejo requires the "token " scheme in Authorization; the bare token is refused.
  EXPECT_EQ(Send(forgejo, "GET", "/g", {{"Authorization", "tok"}}).status, 401);

  EXPECT_EQ(
      Send(gitlab, "POST", "/p?a=b%2Fc", {{"Private-Token", "tok"}}, "payload")
          .status,
      201);
  // Three requests are recorded for GitLab, including the one refused with 401, so the record also
  // holds requests that failed the token check.
  auto requests = gitlab.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, "");  // a POST without a body
  const FakeRequest& last = requests[2];
  EXPECT_EQ(last.body, "payload");
  // The recorded target keeps the escaping exactly as sent, while Query() decodes it.
  EXPECT_EQ(last.target, "/p?a=b%2Fc");
  EXPECT_EQ(last.path, "/p");
  EXPECT_EQ(last.Query("a"), "b/c");
  EXPECT_EQ(last.Query("missing"), "");
  EXPECT_EQ(last.Header("PRIVATE-token"), "tok");
  EXPECT_TRUE(last.HasHeader("content-type"));
  EXPECT_FALSE(last.HasHeader("X-Absent"));
}

TEST(FakeRESTServerTest, EscapesLikeTheServersRouters) {
  // EscapeSegment encodes "/" and space but keeps "~" and "@". EscapePath keeps "/" and
  // percent-encodes each UTF-8 byte, so "ü" becomes %C3%BC.
  EXPECT_EQ(EscapeSegment("group/sub project~x@1"),
            "group%2Fsub%20project~x@1");
  EXPECT_EQ(EscapePath("dir/a b/ü.txt"), "dir/a%20b/%C3%BC.txt");
}

}  // namespace
}  // namespace fakes
