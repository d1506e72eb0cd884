// The standalone fake server as the end-to-end tests use it: a port on the
// first line, the sample pull request served, a stop when stdin closes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/server_process.h"

namespace {

using fakes::ServerProcess;
using std::chrono::seconds;

// With --token, routes answer only when the Authorization header carries "token t0k", which `auth`
// below sends.
TEST(FakeForgejoServerTest, ServesTheSampleAndStopsWhenStdinCloses) {
  ServerProcess server(FAKE_FORGEJO_SERVER, {"--token", "t0k"});
  int port = server.Port();
  ASSERT_GT(port, 0);
  httplib::Client http("127.0.0.1", port);
  httplib::Headers auth = {{"Authorization", "token t0k"}};

  auto pr = http.Get("/api/v1/repos/acme/widgets/pulls/7", auth);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->status, 200);
  auto doc = nlohmann::json::parse(pr->body);
  EXPECT_EQ(doc["user"]["username"], "alice");
  EXPECT_FALSE(doc.contains("sha"));

  // Asks for 100 per page; the server caps that at 50, and the sample's 9 files fit on one page,
  // so no more pages are reported.
  auto files = http.Get(
      "/api/v1/repos/acme/widgets/pulls/7/files?page=1&limit=100", auth);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->get_header_value("X-PerPage"), "50");
  EXPECT_EQ(files->get_header_value("X-HasMore"), "false");
  EXPECT_EQ(nlohmann::json::parse(files->body).size(), 9u);

  // The same route without the header is refused with 401.
  auto denied = http.Get("/api/v1/repos/acme/widgets/pulls/7");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);

  // Closing stdin is one of the stop conditions, so the process is expected to exit with status 0
  // within three seconds.
  server.CloseStdin();
  EXPECT_EQ(server.Wait(seconds(3)), 0);
}

// --no-stdin turns off the stop on closed stdin, so here only the signal can end the process.
TEST(FakeForgejoServerTest, StopsOnSigterm) {
  ServerProcess server(FAKE_FORGEJO_SERVER, {"--no-stdin"});
  ASSERT_GT(server.Port(), 0);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(seconds(3)), 0);
}

}  // namespace
