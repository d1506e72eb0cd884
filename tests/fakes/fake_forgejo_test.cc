// The standalone fake server as the end-to-end tests use it: a port on the
// first line, the sample pull request served, a stop when stdin closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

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
    argv.push_back(const_cast<char*>(FAKE_FORGEJO_SERVER));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, FAKE_FORGEJO_SERVER, &actions, nullptr,
                          argv.data(), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ServerProcess() {
    CloseStdin();
    if (pid_ > 0 && !WaitExit(std::chrono::seconds(3))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
  }

  // The first line of output, or empty after `timeout`.
  std::string FirstLine(std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return "";
  }

  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // True when the process exited with status 0 within `timeout`.
  bool WaitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(FakeForgejoServerTest, ServesTheSampleAndStopsWhenStdinCloses) {
  ServerProcess server({"--token", "t0k"});
  std::string port = server.FirstLine(std::chrono::seconds(5));
  ASSERT_FALSE(port.empty());
  httplib::Client http("127.0.0.1", std::stoi(port));
  httplib::Headers auth = {{"Authorization", "token t0k"}};

  auto pr = http.Get("/api/v1/repos/acme/widgets/pulls/7", auth);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->status, 200);
  auto doc = nlohmann::json::parse(pr->body);
  EXPECT_EQ(doc["user"]["username"], "alice");
  EXPECT_FALSE(doc.contains("sha"));

  auto files = http.Get(
      "/api/v1/repos/acme/widgets/pulls/7/files?page=1&limit=100", auth);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->get_header_value("X-PerPage"), "50");
  EXPECT_EQ(files->get_header_value("X-HasMore"), "false");
  EXPECT_EQ(nlohmann::json::parse(files->body).size(), 9u);

  auto denied = http.Get("/api/v1/repos/acme/widgets/pulls/7");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);

  server.CloseStdin();
  EXPECT_TRUE(server.WaitExit(std::chrono::seconds(3)));
}

TEST(FakeForgejoServerTest, StopsOnSigterm) {
  ServerProcess server({"--no-stdin"});
  ASSERT_FALSE(server.FirstLine(std::chrono::seconds(5)).empty());
  kill(server.pid(), SIGTERM);
  EXPECT_TRUE(server.WaitExit(std::chrono::seconds(3)));
}

}  // namespace
