/*
 * Tests Transport and RateLimiter against FakeServer, a local HTTP server that records each
 * request it handles. Most tests build their transport with NewTransport, whose pacer ticks every
 * millisecond. Their timings therefore measure retry pauses, while the pacer tests use slow rates.
 * Timing checks use lower bounds or generous upper bounds, because a loaded machine makes waits
 * longer but never shorter.
 */
#include "scm/transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_write.h"
#include "base/text.h"
#include "fakes/test_http_server.h"

namespace scm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// At 22 bytes it is long enough that the /cut case below leaves only part of it after the error
// body is cut.
constexpr char kToken[] = "glpat-secret-token-123";

// A local HTTP server on 127.0.0.1 that records what it receives.
class FakeServer {
 public:
  // A copy of one received request, stored under mu_ because handlers run on the server's own
  // threads.
  struct Seen {
    std::string method;
    std::string target;
    std::string body;
    httplib::Headers headers;
  };

  FakeServer() { EXPECT_TRUE(http_.Start()); }
  // Releasing first lets any handler parked in Hold return within 10 ms, so Stop does not wait up
  // to 3 s.
  ~FakeServer() {
    release_ = true;
    http_.Stop();
  }

  // Handles every method on every path; records the request first.
  void Handle(
      std::function<void(const httplib::Request&, httplib::Response&)> h) {
    // Records the request before calling h, so a request whose handler blocks or times out still
    // counts in seen().
    auto wrapped = [this, h](const httplib::Request& req,
                             httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.body, req.headers});
      }
      h(req, res);
    };
    // Registers GET, POST and PUT only, the methods these tests send.
    http_.server().Get(".*", wrapped);
    http_.server().Post(".*", wrapped);
    http_.server().Put(".*", wrapped);
  }

  // Blocks a handler until the test ends (or 3 s pass).
  void Hold() {
    for (int i = 0; i < 300 && !release_; ++i)
      std::this_thread::sleep_for(10ms);
  }

  std::string URL(std::string_view path = "") const { return http_.URL(path); }
  // Returns a copy taken under the lock, so it is safe to read while handlers are still running.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  fakes::TestHTTPServer http_;
  std::atomic<bool> release_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A fast pacer keeps tests quick; pacing itself is tested separately.
std::unique_ptr<Transport> NewTransport(
    const FakeServer& server, const TransportFlavor& flavor = kGitLabFlavor,
    std::chrono::milliseconds timeout = 30s) {
  // 60000 requests a minute gives a 1 ms pacer interval.
  auto http = std::make_shared<HTTPClient>();
  http->timeout = timeout;
  auto t = Transport::New(flavor, {server.URL(), kToken, 60000, http});
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

TEST(TransportTest, ConstructionNormalisesAndRejects) {
  struct Case {
    std::string base, token, want_url, want_err;
  };
  // Spaces and trailing slashes are trimmed. "  ///  " trims to "///", then to "", and so is
  // rejected like a missing URL.
  const Case cases[] = {
      {"https://git.example.com/", "t", "https://git.example.com/api/v4/x", ""},
      {"  https://git.example.com/gl///  ", " t ",
       "https://git.example.com/gl/api/v4/x", ""},
      {"  ///  ", "t", "", "gitlab base URL is required"},
      {"https://h", " \t ", "", "gitlab token is required"},
  };
  for (const auto& c : cases) {
    // A rate of 0 and a null HTTPClient select the defaults.
    auto t = Transport::New(kGitLabFlavor, {c.base, c.token, 0, nullptr});
    if (!c.want_err.empty()) {
      ASSERT_FALSE(t.has_value()) << c.base;
      EXPECT_EQ(t.error().message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.base;
    EXPECT_EQ((*t)->apiURL("/x"), c.want_url);
    EXPECT_EQ((*t)->Token(), "t");
  }
  // Forgejo inserts the slash only when the path lacks one, so both spellings give the same URL.
  auto f = Transport::New(kForgejoFlavor, {"https://h/", "t", 0, nullptr});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->apiURL("/repos/a"), "https://h/api/v1/repos/a");
  EXPECT_EQ((*f)->apiURL("repos/a"), "https://h/api/v1/repos/a");
  EXPECT_EQ(
      Transport::New(kForgejoFlavor, {"", "t", 0, nullptr}).error().message(),
      "forgejo base URL is required");
}

TEST(TransportTest, SendsOnlyTheThreeHeadersAndOrderedBody) {
  FakeServer server;
  server.Handle([](const auto&, auto& res) {
    res.set_content("{}", "application/json");
  });
  // Four requests in order: GitLab POST, GitLab GET, Forgejo POST and Forgejo GET, which are
  // seen[0] to seen[3].
  for (const TransportFlavor* flavor : {&kGitLabFlavor, &kForgejoFlavor}) {
    auto t = NewTransport(server, *flavor);
    nlohmann::ordered_json body = {{"zeta", 1}, {"alpha", "<a&b>"}};
    ASSERT_TRUE(t->doJSON(base::Context::Background(), "POST", server.URL("/p"),
                          &body, nullptr));
    ASSERT_TRUE(t->doJSON(base::Context::Background(), "GET", server.URL("/g"),
                          nullptr,
                          [](const nlohmann::json&) { return base::Ok(); }));
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  auto names = [](const httplib::Headers& h) {
    std::set<std::string> out;
    for (const auto& [k, v] : h) {
      std::string lower = base::ToLower(k);
      // Added by the test server itself, not sent by the client.
      if (lower == "remote_addr" || lower == "remote_port" ||
          lower == "local_addr" || lower == "local_port")
        continue;
      out.insert(lower);
    }
    return out;
  };
  EXPECT_EQ(seen[0].body, R"({"zeta":1,"alpha":"\u003ca\u0026b\u003e"})");
  // Only the POST carries content headers. The bodiless GETs in seen[1] and seen[3] send just
  // host, token and accept.
  EXPECT_EQ(names(seen[0].headers),
            (std::set<std::string>{"host", "private-token", "accept",
                                   "content-type", "content-length"}));
  EXPECT_EQ(seen[0].headers.find("PRIVATE-TOKEN")->second, kToken);
  EXPECT_EQ(seen[0].headers.find("Accept")->second, "application/json");
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(names(seen[1].headers),
            (std::set<std::string>{"host", "private-token", "accept"}));
  EXPECT_EQ(seen[3].headers.find("Authorization")->second,
            std::string("token ") + kToken);
  EXPECT_EQ(names(seen[3].headers),
            (std::set<std::string>{"host", "authorization", "accept"}));
}

TEST(TransportTest, ErrorMessagesByStatus) {
  struct Case {
    int status;
    std::string body;
    std::string gitlab, forgejo;
  };
  // A 5000-byte body expects a 4096-byte message, which is where the error body is cut.
  const std::string big(5000, 'x');
  // 503 with an empty body falls back to the status text. 499 expects an empty message, so the
  // status text lookup yields nothing for it. 401, 403 and 404 ignore the body.
  const Case cases[] = {
      {401, R"({"message":"401 Unauthorized"})",
       "Authentication failed. Check GITLAB_TOKEN.",
       "Authentication failed. Check FORGEJO_TOKEN."},
      {403, "", "Authentication failed. Check GITLAB_TOKEN.",
       "Authentication failed. Check FORGEJO_TOKEN."},
      {404, "nope", "Project or merge request not found.",
       "Repository or pull request not found."},
      {503, "", "Service Unavailable", "Service Unavailable"},
      {500, "boom", "boom", "boom"},
      {422, big, std::string(4096, 'x'), std::string(4096, 'x')},
      {499, "", "", ""},
  };
  FakeServer server;
  std::atomic<int> status{0};
  std::string body;
  server.Handle([&](const auto&, auto& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "text/plain");
  });
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    for (const TransportFlavor* flavor : {&kGitLabFlavor, &kForgejoFlavor}) {
      // Each flavor gets a fresh transport, and the query string stays in the URL the error
      // quotes.
      auto t = NewTransport(server, *flavor);
      std::string url = server.URL("/x?a=1");
      auto r =
          t->doRequest(base::Context::Background(), "GET", url, std::nullopt);
      ASSERT_FALSE(r.has_value());
      const APIError* api = r.error().As<APIError>();
      ASSERT_NE(api, nullptr);
      const std::string& want = flavor == &kGitLabFlavor ? c.gitlab : c.forgejo;
      EXPECT_EQ(api->Message, want) << c.status;
      EXPECT_EQ(api->StatusCode, c.status);
      EXPECT_EQ(r.error().message(),
                fmt::format("{} GET {} returned {}: {}", flavor->label, url,
                            c.status, want));
    }
  }
  // No retry for anything but 429.
  EXPECT_EQ(server.seen().size(), std::size(cases) * 2);
}

TEST(TransportTest, TokenEchoedByServerIsRedacted) {
  FakeServer server;
  // The server echoes the GitLab auth header into a 500 body, which doRequest quotes as the
  // APIError message.
  server.Handle([](const httplib::Request& req, auto& res) {
    res.status = 500;
    res.set_content("bad token " + req.get_header_value("PRIVATE-TOKEN"),
                    "text/plain");
  });
  auto r = NewTransport(server)->doRequest(base::Context::Background(), "GET",
                                           server.URL("/x"), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find(kToken), std::string::npos);
}

TEST(TransportTest, ServerTextInErrorsNeverCarriesTheToken) {
  // Each path answers with the token it was sent, where an error would quote
  // it: an error page, JSON that does not parse, a redirect loop.
  FakeServer server;
  server.Handle([](const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_header_value("PRIVATE-TOKEN");
    if (req.path == "/page") {
      res.status = 500;
      res.set_content("bad token " + token + "!", "text/plain");
    } else if (req.path == "/json422") {
      res.status = 422;
      res.set_content(R"({"message":{"token":[")" + token + R"( is bad"]}})",
                      "application/json");
    } else if (req.path == "/literal") {
      res.set_content(R"({"a": )" + token + "}", "application/json");
    } else if (req.path == "/unterminated") {
      res.set_content("[\"" + token, "application/json");
    } else if (req.path == "/control") {
      res.set_content("\"" + token + "\x01\"", "application/json");
    } else if (req.path == "/cut") {
      // Error pages are cut after 4096 bytes: here inside the longest token.
      res.status = 500;
      res.set_content(std::string(4090, 'x') + token, "text/plain");
    } else if (req.path == "/loop") {
      res.set_redirect("/loop?t=" + token, 302);
    }
  });
  // A 4-byte token, the shortest that is redacted, a 5-byte one, and the 22-byte kToken.
  const std::string tokens[] = {"Zq9x", "Zq9xY", kToken};
  const char* paths[] = {"/page",    "/json422", "/literal", "/unterminated",
                         "/control", "/cut",     "/loop"};
  for (const std::string& token : tokens) {
    auto http = std::make_shared<HTTPClient>();
    // The /loop case fails on its third request. The error then quotes a redirect URL that
    // contains the token in its query.
    http->max_redirects = 2;
    auto t = Transport::New(kGitLabFlavor, {server.URL(), token, 60000, http});
    ASSERT_TRUE(t.has_value());
    for (const char* path : paths) {
      auto st = (*t)->doJSON(base::Context::Background(), "GET",
                             server.URL(path), nullptr,
                             [](const nlohmann::json&) { return base::Ok(); });
      ASSERT_FALSE(st.has_value()) << path;
      const std::string& msg = st.error().message();
      // Checks the first six bytes, which is the whole token for the two short ones. For kToken
      // under /cut, 4090 bytes of x plus the token are cut at 4096, leaving exactly six token
      // bytes for the tail redaction.
      EXPECT_EQ(msg.find(token.substr(0, 6)), std::string::npos) << msg;
      if (std::string_view(path) == "/page") {
        EXPECT_TRUE(msg.ends_with(": bad token [REDACTED]!")) << msg;
      }
      // Only /page, /json422 and /cut answer with 400 or more and so carry an APIError. The JSON
      // and loop paths fail before any status check.
      if (const APIError* api = st.error().As<APIError>()) {
        EXPECT_EQ(api->Message.find(token), std::string::npos) << msg;
      }
    }
  }
}

TEST(TransportTest, RetryDelayTable) {
  struct Case {
    int attempt;
    std::string retry_after;
    std::chrono::milliseconds want;
  };
  // Rows without Retry-After double from 200 ms, with attempts below 1 treated as 1. A usable
  // Retry-After wins whatever the attempt. "0", "-4", "1.5", text and dates all fall back to
  // backoff. The huge value is below the saturation cap, so it comes back as is.
  const Case cases[] = {
      {1, "", 200ms},
      {2, "", 400ms},
      {3, "", 800ms},
      {0, "", 200ms},
      {-3, "", 200ms},
      {1, "2", 2s},
      {3, " 7 ", 7s},
      {1, "+3", 3s},
      {2, "0", 400ms},
      {1, "-4", 200ms},
      {1, "1.5", 200ms},
      {1, "abc", 200ms},
      {1, "Wed, 21 Oct 2015 07:28:00 GMT", 200ms},
      {1, "99999999999", 99999999999s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryDelayForAttempt(c.attempt, c.retry_after), c.want)
        << c.attempt << " " << c.retry_after;
  }
}

// Three 429s without Retry-After pause 200, 400 and 800 ms, 1400 ms in all, before the fourth
// request succeeds.
TEST(TransportTest, RetriesOn429WithGrowingDelaysAndWholeBody) {
  FakeServer server;
  std::atomic<int> calls{0};
  server.Handle([&](const auto&, auto& res) {
    if (++calls <= 3) {
      res.status = 429;
      return;
    }
    res.set_content(R"({"ok":true})", "application/json");
  });
  auto t = NewTransport(server);
  nlohmann::ordered_json body = {{"note", std::string(3000, 'n')}};
  bool ok = false;
  auto start = Clock::now();
  auto st = t->doJSON(base::Context::Background(), "POST", server.URL("/n"),
                      &body, [&](const nlohmann::json& v) {
                        ok = v.at("ok").get<bool>();
                        return base::Ok();
                      });
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(ok);
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 2500ms);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  // Every attempt resends the whole 3000-byte note, not a partly consumed body.
  for (const auto& s : seen) EXPECT_EQ(s.body, base::JSONCompact(body));
}

struct Final429Case {
  std::string retry_after, want;
  std::chrono::milliseconds min, max;
};

class Final429Test : public testing::TestWithParam<Final429Case> {};

// Each case waits three retry delays in real time, so they run as separate
// tests that CTest can spread over cores.
TEST_P(Final429Test, QuotesRetryAfter) {
  const Final429Case& c = GetParam();
  FakeServer server;
  server.Handle([&](const auto&, auto& res) {
    res.status = 429;
    if (!c.retry_after.empty()) res.set_header("Retry-After", c.retry_after);
  });
  auto start = Clock::now();
  auto r = NewTransport(server, kForgejoFlavor)
               ->doRequest(base::Context::Background(), "GET", server.URL("/r"),
                           std::nullopt);
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().As<APIError>(), nullptr);
  EXPECT_EQ(r.error().As<APIError>()->Message, c.want);
  // Four requests: the fourth 429 is final because no attempt remains, so only three pauses are
  // slept.
  EXPECT_EQ(server.seen().size(), 4u);
  EXPECT_GE(elapsed, c.min);
  EXPECT_LT(elapsed, c.max);
}

// "1" pauses 1 s three times, so at least 3 s. The date cannot be read as seconds, so backoff
// gives 1400 ms, yet the message quotes it raw. A missing header gives the generic message after
// the same 1400 ms.
INSTANTIATE_TEST_SUITE_P(
    Transport, Final429Test,
    testing::Values(
        Final429Case{"1", "Rate limited. Retry after 1 seconds.", 3000ms,
                     4500ms},
        Final429Case{
            "Wed, 21 Oct 2015 07:28:00 GMT",
            "Rate limited. Retry after Wed, 21 Oct 2015 07:28:00 GMT seconds.",
            1400ms, 2500ms},
        Final429Case{"", "Rate limited. Slow down requests.", 1400ms, 2500ms}));

TEST(TransportTest, ContextEndingDuringRetryWaitReturnsItsOwnError) {
  FakeServer server;
  server.Handle([](const auto&, auto& res) {
    res.status = 429;
    res.set_header("Retry-After", "30");
  });
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancels 150 ms into the 30 s Retry-After pause. The pause returns early, and the context's own
  // error replaces the 429.
  std::jthread canceler([ctx] {
    std::this_thread::sleep_for(150ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto r = NewTransport(server)->doRequest(ctx, "GET", server.URL("/r"),
                                           std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

// A pause the run cannot afford ends the request with the 429 at once rather
// than sleeping into the deadline (or for days without one).
TEST(TransportTest, RetryAfterBeyondTheLimitOrDeadlineFailsAtOnce) {
  struct Case {
    std::string retry_after;
    std::optional<std::chrono::milliseconds> timeout;  // none: no deadline
    size_t want_requests;
  };
  // 999999999 and 121 exceed the 120 s cap. 5 s does not fit a 1 s deadline. With 1.5 s, the first
  // 1 s pause fits and leaves about 0.5 s, so the second 429 is final after two requests.
  const Case cases[] = {
      {"999999999", std::nullopt, 1},
      {"121", std::nullopt, 1},
      {"5", 1s, 1},
      // The first pause of 1 s fits the 1.5 s left, the second no longer.
      {"1", 1500ms, 2},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.Handle([&](const auto&, auto& res) {
      res.status = 429;
      res.set_header("Retry-After", c.retry_after);
    });
    auto ctx = c.timeout ? base::Context::WithTimeout(
                               base::Context::Background(), *c.timeout)
                         : base::Context::Background();
    auto start = Clock::now();
    auto r = NewTransport(server)->doRequest(ctx, "POST", server.URL("/n"),
                                             std::string("{}"));
    ASSERT_FALSE(r.has_value()) << c.retry_after;
    // Each case must finish well inside its deadline, or within 1 s when there is none, proving no
    // hopeless pause was slept.
    EXPECT_LT(Clock::now() - start, c.timeout.value_or(1s)) << c.retry_after;
    const APIError* api = r.error().As<APIError>();
    ASSERT_NE(api, nullptr) << r.error().message();
    EXPECT_EQ(api->StatusCode, 429);
    EXPECT_EQ(api->Message,
              "Rate limited. Retry after " + c.retry_after + " seconds.");
    EXPECT_EQ(server.seen().size(), c.want_requests) << c.retry_after;
  }
}

TEST(TransportTest, PacingWaitEndsWithTheContext) {
  FakeServer server;
  // One request a minute: only the context can end the first wait early.
  auto t = Transport::New(kGitLabFlavor, {server.URL(), kToken, 1, nullptr});
  ASSERT_TRUE(t.has_value());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 100ms);
  auto start = Clock::now();
  auto r = (*t)->doRequest(ctx, "GET", server.URL("/a"), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_TRUE(server.seen().empty());
}

TEST(TransportTest, ExchangeFailuresAreWrappedNotRetried) {
  // A refused connection: a port that was just released.
  std::string refused_url;
  {
    // The server is destroyed at the end of this scope, so its URL points at a port with nothing
    // listening.
    FakeServer gone;
    refused_url = gone.URL("/x");
  }
  {
    FakeServer server;
    auto t = NewTransport(server);
    auto r = t->doRequest(base::Context::Background(), "GET", refused_url,
                          std::nullopt);
    ASSERT_FALSE(r.has_value());
    // An exchange failure comes back once, not retried, prefixed with "request failed: Get" and
    // the quoted URL.
    EXPECT_TRUE(r.error().message().starts_with("request failed: Get \"" +
                                                refused_url + "\": "))
        << r.error().message();
    EXPECT_EQ(r.error().message().find(kToken), std::string::npos);
  }
  // The context's deadline cuts a slow exchange short.
  {
    FakeServer server;
    server.Handle([&](const auto&, auto& res) {
      server.Hold();
      res.set_content("{}", "application/json");
    });
    // The handler holds the request past the 150 ms deadline. The error is the context's own,
    // wrapped with the method and URL, after one request.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 150ms);
    auto start = Clock::now();
    auto r = NewTransport(server)->doRequest(ctx, "GET", server.URL("/slow"),
                                             std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
    EXPECT_EQ(r.error().message(), "request failed: Get \"" +
                                       server.URL("/slow") +
                                       "\": context deadline exceeded");
    EXPECT_EQ(server.seen().size(), 1u);
  }
  // The HTTP client's own whole-exchange timeout.
  {
    FakeServer server;
    server.Handle([&](const auto&, auto& res) {
      server.Hold();
      res.set_content("{}", "application/json");
    });
    auto start = Clock::now();
    // Here a 150 ms HTTPClient timeout ends the exchange instead. Only the prefix of the message
    // is fixed.
    auto r = NewTransport(server, kGitLabFlavor, 150ms)
                 ->doRequest(base::Context::Background(), "GET",
                             server.URL("/slow"), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(r.error().message().starts_with("request failed: "))
        << r.error().message();
    EXPECT_EQ(server.seen().size(), 1u);
  }
}

TEST(TransportTest, AnswerOverTheBodyLimitFailsItsRequest) {
  FakeServer server;
  std::atomic<size_t> size{0};
  server.Handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/endless") {
      // Streams until the client hangs up (bounded so the test always ends).
      res.set_chunked_content_provider(
          "application/json", [](size_t offset, httplib::DataSink& sink) {
            static const std::string chunk(16384, ' ');
            if (offset > (size_t{256} << 20)) {
              sink.done();
              return true;
            }
            return sink.write(chunk.data(), chunk.size());
          });
      return;
    }
    // A JSON string literal exactly size bytes long: two quotes around size - 2 x's.
    std::string text(size, 'x');  // a JSON string of exactly `size` bytes
    text.front() = text.back() = '"';
    res.set_content(text, "application/json");
  });
  auto http = std::make_shared<HTTPClient>();
  http->max_body_bytes = 1000;
  auto t = Transport::New(kGitLabFlavor, {server.URL(), kToken, 60000, http});
  ASSERT_TRUE(t.has_value());
  struct Case {
    std::string path;
    size_t size;
    bool ok;
  };
  // 1000 bytes exactly passes and decodes to 998 characters. 1001 bytes fails, and so does the
  // endless stream. Both failures match ErrBodyTooLarge and report the 1000-byte limit.
  for (const Case& c : {Case{"/exact", 1000, true}, Case{"/over", 1001, false},
                        Case{"/endless", 0, false}}) {
    size = c.size;
    std::string url = server.URL(c.path);
    std::string got;
    auto st = (*t)->doJSON(base::Context::Background(), "GET", url, nullptr,
                           [&](const nlohmann::json& v) -> base::Status {
                             got = v.get<std::string>();
                             return base::Ok();
                           });
    if (c.ok) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(got.size(), 998u);
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_TRUE(st.error().Is(ErrBodyTooLarge));
    EXPECT_EQ(st.error().message(),
              "request failed: Get \"" + url +
                  "\": response body longer than 1000 bytes");
  }
  // The default allows 64 MiB.
  EXPECT_EQ(HTTPClient().max_body_bytes, size_t{64} << 20);
}

TEST(TransportTest, BadRequestsFailBeforeSending) {
  FakeServer server;
  auto t = NewTransport(server);
  // The space in "BAD METHOD" and a URL whose origin cannot be parsed both fail with "failed to
  // create request" before any byte is sent.
  auto r = t->doRequest(base::Context::Background(), "BAD METHOD",
                        server.URL("/x"), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("failed to create request: "));
  r = t->doRequest(base::Context::Background(), "GET", "::not a url",
                   std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("failed to create request: "))
      << r.error().message();
  EXPECT_TRUE(server.seen().empty());
}

TEST(TransportTest, CloseStopsEveryLaterRequest) {
  FakeServer server;
  auto t = NewTransport(server);
  // A second Close is harmless. Each later call fails at the pacer, so the server sees nothing.
  t->Close();
  t->Close();
  for (int i = 0; i < 2; ++i) {
    auto st = t->doJSON(base::Context::Background(), "GET", server.URL("/x"),
                        nullptr, nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "rate limiter stopped");
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(TransportTest, DecodingRules) {
  struct Case {
    const TransportFlavor* flavor;
    std::string body;
    bool with_target;
    std::string want_err;  // empty: success
  };
  // Trailing text after the first value is accepted. A truncated object and a string where an
  // integer is read both fail. An empty or blank body is EOF, except for Forgejo with no decoder,
  // which never reads it.
  const Case cases[] = {
      {&kGitLabFlavor, "", true, "failed to decode response: EOF"},
      {&kGitLabFlavor, " \n", true, "failed to decode response: EOF"},
      {&kGitLabFlavor, R"({"a":1} trailing {garbage)", true, ""},
      {&kGitLabFlavor, R"({"a":)", true, "failed to decode response: "},
      {&kGitLabFlavor, R"({"a":"x"})", true, "failed to decode response: "},
      {&kGitLabFlavor, "", false, "failed to decode response: EOF"},
      {&kForgejoFlavor, "", false, ""},
      {&kForgejoFlavor, "", true, "failed to decode response: EOF"},
  };
  FakeServer server;
  std::string body;
  server.Handle([&](const auto&, auto& res) {
    res.set_content(body, "application/json");
  });
  for (const auto& c : cases) {
    body = c.body;
    auto t = NewTransport(server, *c.flavor);
    int64_t a = 0;
    // Left empty when with_target is false, which is the no-decoder case of doJSON.
    Transport::Decoder decode;
    if (c.with_target) {
      decode = [&](const nlohmann::json& v) -> base::Status {
        a = v.at("a").get<int64_t>();  // a type mismatch throws
        return base::Ok();
      };
    }
    auto st = t->doJSON(base::Context::Background(), "GET", server.URL("/j"),
                        nullptr, decode);
    if (c.want_err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.body << ": " << st.error().message();
      if (c.with_target) {
        EXPECT_EQ(a, 1);
      }
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      // Expectations ending in ": " only fix the prefix, because the parser's own wording follows.
      // The message must also continue past the prefix.
      if (c.want_err.ends_with(": ")) {
        EXPECT_TRUE(st.error().message().starts_with(c.want_err))
            << st.error().message();
        EXPECT_GT(st.error().message().size(), c.want_err.size());
      } else {
        EXPECT_EQ(st.error().message(), c.want_err);
      }
    }
  }
}

TEST(TransportTest, InvalidUTF8InAnswerBecomesReplacementCharacter) {
  FakeServer server;
  server.Handle([](const auto&, auto& res) {
    // The byte 0xE9 alone is not valid UTF-8.
    res.set_content("{\"diff\":\"+caf\xe9\"}", "application/json");
  });
  auto t = NewTransport(server);
  std::string diff;
  auto st = t->doJSON(base::Context::Background(), "GET", server.URL("/d"),
                      nullptr, [&](const nlohmann::json& v) -> base::Status {
                        diff = v.at("diff").get<std::string>();
                        return base::Ok();
                      });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // EF BF BD is the UTF-8 encoding of U+FFFD, which replaced the invalid byte.
  EXPECT_EQ(diff, "+caf\xef\xbf\xbd");
}

TEST(TransportTest, BodilessPostAndPutSendEmptyLength) {
  FakeServer server;
  server.Handle([](const auto&, auto& res) {
    res.set_content("{}", "application/json");
  });
  auto t = NewTransport(server);
  for (const char* method : {"POST", "PUT"}) {
    // A POST or PUT with no body still sends Content-Length: 0, and no Content-Type.
    ASSERT_TRUE(t->doJSON(base::Context::Background(), method,
                          server.URL("/approve"), nullptr,
                          [](const nlohmann::json&) { return base::Ok(); }));
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    auto len = s.headers.find("Content-Length");
    ASSERT_NE(len, s.headers.end()) << s.method;
    EXPECT_EQ(len->second, "0");
    EXPECT_EQ(s.headers.count("Content-Type"), 0u) << s.method;
  }
}

TEST(TransportTest, RedirectsKeepTheTokenOnlyOnTheSameOrigin) {
  FakeServer other;
  other.Handle([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"where":"other"})", "application/json");
  });
  FakeServer server;
  server.Handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/same") {
      // A relative Location stays on the same origin, so the token goes along to /final.
      res.set_redirect("/final", 302);
    } else if (req.path == "/away") {
      res.set_redirect(other.URL("/landed"), 302);
    } else if (req.path == "/away307") {
      res.set_redirect(other.URL("/landed"), 307);
    } else if (req.path == "/nolocation") {
      res.status = 302;
    } else if (req.path == "/loop") {
      res.set_redirect("/loop", 302);
    } else {
      res.set_content(R"({"where":"here"})", "application/json");
    }
  });
  auto t = NewTransport(server);
  auto ctx = base::Context::Background();

  auto r = t->doRequest(ctx, "GET", server.URL("/same"), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(server.seen().back().target, "/final");
  EXPECT_EQ(server.seen().back().headers.find("PRIVATE-TOKEN")->second, kToken);

  // A redirected PUT with 302 arrives as a GET without body; with 307 it keeps
  // method and body. Neither carries the token to the other port.
  r = t->doRequest(ctx, "PUT", server.URL("/away"), std::string("{\"x\":1}"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  r = t->doRequest(ctx, "PUT", server.URL("/away307"),
                   std::string("{\"x\":2}"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto landed = other.seen();
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[0].method, "GET");
  EXPECT_EQ(landed[0].body, "");
  EXPECT_EQ(landed[0].headers.count("Content-Type"), 0u);
  EXPECT_EQ(landed[1].method, "PUT");
  EXPECT_EQ(landed[1].body, "{\"x\":2}");
  for (const auto& s : landed) {
    EXPECT_EQ(s.headers.count("PRIVATE-TOKEN"), 0u);
    EXPECT_EQ(s.headers.count("Authorization"), 0u);
    EXPECT_EQ(s.headers.find("Accept")->second, "application/json");
  }

  // A 302 without a Location is not followed, and as a status below 400 it comes back as a
  // success.
  r = t->doRequest(ctx, "GET", server.URL("/nolocation"), std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->StatusCode, 302);

  size_t before = server.seen().size();
  // With the default limit of 10, the first request plus ten followed hops gives 11 requests
  // before the error.
  r = t->doRequest(ctx, "GET", server.URL("/loop"), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "request failed: Get \"" +
                                     server.URL("/loop") +
                                     "\": stopped after 10 redirects");
  EXPECT_EQ(server.seen().size() - before, 11u);
}

TEST(RateLimiterTest, IntervalsFollowTheRate) {
  // Rates below 1 fall back to 60 a minute. 120 a minute gives 500 ms, and 60 s / 7 gives
  // 8571428571 ns, truncated to whole nanoseconds.
  EXPECT_EQ(RateLimiter(0).interval(), 1s);
  EXPECT_EQ(RateLimiter(-5).interval(), 1s);
  EXPECT_EQ(RateLimiter(120).interval(), 500ms);
  EXPECT_EQ(RateLimiter(7).interval(), std::chrono::nanoseconds(8571428571));
}

TEST(RateLimiterTest, FirstTickAfterOneIntervalAndOneTickHeld) {
  // 600 a minute gives a 100 ms interval. The 95 ms lower bound leaves room for timer rounding.
  RateLimiter limiter(600);  // 100 ms
  auto start = Clock::now();
  ASSERT_TRUE(limiter.Wait());
  EXPECT_GE(Clock::now() - start, 95ms);
  // Missed ticks are not banked: after a pause of three intervals, three
  // waits still span at least one whole interval (the held tick, the next
  // one, one interval later). Only lower bounds: a loaded machine makes
  // waits longer, never shorter.
  std::this_thread::sleep_for(350ms);
  start = Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.Wait());
  EXPECT_GE(Clock::now() - start, 95ms);
}

TEST(RateLimiterTest, StopWakesWaitersAndIsFinal) {
  // Three threads wait at once. Each must see Stop as a failed Wait.
  RateLimiter limiter(1);  // one minute: only Stop can end the waits
  std::vector<std::jthread> waiters;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (!limiter.Wait()) ++stopped;
    });
  }
  std::this_thread::sleep_for(20ms);
  limiter.Stop();
  limiter.Stop();
  // Clearing the vector joins the jthreads, so every waiter has returned before stopped is read.
  waiters.clear();
  EXPECT_EQ(stopped, 3);
  // A Wait after Stop fails at once rather than waiting for a tick.
  EXPECT_FALSE(limiter.Wait());
}

TEST(TransportTest, FirstRequestWaitsForTheFirstTick) {
  FakeServer server;
  server.Handle([](const auto&, auto& res) {
    res.set_content("{}", "application/json");
  });
  // Ticks count from the pacer's creation: start the clock before it, so a
  // slow start of the test cannot eat into the interval measured.
  auto start = Clock::now();
  // 300 a minute gives 200 ms. The first request needs one tick and the second the next, so at
  // least 190 ms and 390 ms after creation.
  auto t = Transport::New(kGitLabFlavor,
                          {server.URL(), kToken, 300, nullptr});  // 200 ms
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE((*t)->doRequest(base::Context::Background(), "GET",
                              server.URL("/a"), std::nullopt));
  EXPECT_GE(Clock::now() - start, 190ms);
  ASSERT_TRUE((*t)->doRequest(base::Context::Background(), "GET",
                              server.URL("/b"), std::nullopt));
  EXPECT_GE(Clock::now() - start, 390ms);
}

}  // namespace
}  // namespace scm
