// Runs the standalone fake server program the way demos and end-to-end runs
// do, and reads its sample merge request through the real client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "fake_gitlab.h"
#include "fakes/server_process.h"
#include "gitlab/client.h"

namespace {

using fakes::ServerProcess;
using std::chrono::seconds;

// A single process is used for the whole flow. The sample is read with token "secret", two
// comments are posted, and a client with the wrong token is refused. Closing stdin must then end
// the process with status 0 and leave the request log behind.
TEST(FakeGitLabServerTest, ServesTheSampleAndStopsWhenStdinCloses) {
  std::string log = std::filesystem::temp_directory_path() /
                    ("fake_gitlab_log_" + std::to_string(getpid()));
  // The log is appended to, so lines left by an earlier run under the same pid would throw off the
  // count below.
  std::filesystem::remove(log);
  ServerProcess server(FAKE_GITLAB_SERVER_PATH,
                       {"--dir", FAKE_GITLAB_SAMPLE_DIR, "--token", "secret",
                        "--requests-log", log});
  int port = server.Port();
  ASSERT_GT(port, 0);

  auto client = gitlab::NewClientFromConfig(
      {"http://127.0.0.1:" + std::to_string(port), "secret", 60000, nullptr});
  ASSERT_TRUE(client);
  auto ctx = base::Context::Background();
  scm::ReviewRef ref{"gitlab", "", "demo-group/demo-project", "", "", 1, ""};
  auto review = (*client)->GetReview(ctx, ref);
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_EQ((*review)->Title, "Add user deletion and settings");
  EXPECT_EQ((*review)->Author, "dana");

  auto changes = (*client)->ListChanges(ctx, ref);
  ASSERT_TRUE(changes) << changes.error().message();
  ASSERT_EQ(changes->size(), 3u);
  for (const auto& c : *changes) EXPECT_FALSE(c.Diff.empty()) << c.FilePath;
  EXPECT_EQ((*changes)[1].OldPath, "docs/setup.md");
  EXPECT_EQ((*changes)[1].FilePath, "docs/install.md");

  auto comments = (*client)->ListReviewComments(ctx, ref);
  ASSERT_TRUE(comments) << comments.error().message();
  ASSERT_EQ(comments->size(), 2u);  // the system note is left out

  auto mr = (*client)->GetMergeRequest(ctx, "demo-group/demo-project", 1);
  ASSERT_TRUE(mr);
  gitlab::models::GitLabPosition pos;
  pos.NewPath = "app/users.py";
  pos.NewLine = 5;
  // Both writes must succeed against the fake's POST routes; the notes target is looked for in the
  // log afterwards.
  EXPECT_TRUE((*client)->PostInlineDiscussion(ctx, mr->get(), pos, "x"));
  EXPECT_TRUE((*client)->PostSummaryComment(ctx, mr->get(), "summary"));
  (*client)->Close();

  // A wrong token gets GitLab's 401.
  auto intruder = gitlab::NewClientFromConfig(
      {"http://127.0.0.1:" + std::to_string(port), "guess", 60000, nullptr});
  auto denied = (*intruder)->GetMergeRequest(ctx, "demo-group/demo-project", 1);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find(
                "returned 401: Authentication failed. Check GITLAB_TOKEN."),
            std::string::npos);
  (*intruder)->Close();

  server.CloseStdin();
  EXPECT_EQ(server.Wait(seconds(3)), 0);
  std::string lines = fakes::ReadFileOrDie(log);
  std::filesystem::remove(log);
  // The log has one line per request received, including the refused one, so this count fixes how
  // many HTTP calls the client calls above make.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 11);
  EXPECT_NE(
      lines.find(
          R"("target":"/api/v4/projects/demo-group%2Fdemo-project/merge_requests/1/notes")"),
      std::string::npos);
}

TEST(FakeGitLabServerTest, StopsOnSigterm) {
  ServerProcess server(FAKE_GITLAB_SERVER_PATH,
                       {"--dir", FAKE_GITLAB_SAMPLE_DIR});
  ASSERT_GT(server.Port(), 0);
  // SIGTERM alone, with stdin still open, must also end the process with status 0.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(seconds(3)), 0);
}

TEST(FakeGitLabServerTest, RejectsBadArguments) {
  // "--iid" without a value must end the program with status 2 before it serves anything.
  ServerProcess server(FAKE_GITLAB_SERVER_PATH, {"--iid"});
  EXPECT_EQ(server.Wait(seconds(3)), 2);
}

}  // namespace
