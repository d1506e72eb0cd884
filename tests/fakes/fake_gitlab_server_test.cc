// Runs the standalone fake server program the way demos and end-to-end runs
// do, and reads its sample merge request through the real client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "fake_gitlab.h"
#include "gitlab/client.h"

extern char** environ;

namespace {

class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    args.insert(args.begin(), FAKE_GITLAB_SERVER_PATH);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_) fclose(stdout_);
  }

  int ReadPort() {
    int port = 0;
    if (std::fscanf(stdout_, "%d", &port) != 1) return 0;
    return port;
  }
  void CloseStdin() {
    close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Exit status, or -1 when the process has not ended within 3 seconds.
  int Wait() {
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

TEST(FakeGitLabServerTest, ServesTheSampleAndStopsWhenStdinCloses) {
  std::string log = std::filesystem::temp_directory_path() /
                    ("fake_gitlab_log_" + std::to_string(getpid()));
  std::filesystem::remove(log);
  ServerProcess server({"--dir", FAKE_GITLAB_SAMPLE_DIR, "--token", "secret",
                        "--requests-log", log});
  int port = server.ReadPort();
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
  EXPECT_EQ(server.Wait(), 0);
  std::string lines = fakes::ReadFileOrDie(log);
  std::filesystem::remove(log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 11);
  EXPECT_NE(
      lines.find(
          R"("target":"/api/v4/projects/demo-group%2Fdemo-project/merge_requests/1/notes")"),
      std::string::npos);
}

TEST(FakeGitLabServerTest, StopsOnSigterm) {
  ServerProcess server({"--dir", FAKE_GITLAB_SAMPLE_DIR});
  ASSERT_GT(server.ReadPort(), 0);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(FakeGitLabServerTest, RejectsBadArguments) {
  ServerProcess server({"--iid"});
  EXPECT_EQ(server.Wait(), 2);
}

}  // namespace
