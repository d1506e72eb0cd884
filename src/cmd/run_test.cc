#include "cmd/run.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "fakes/test_http_server.h"

namespace cmd {
namespace {

TEST(ResolveProviderTest, FlagThenConfigThenURL) {
  const std::string gitlabURL = "https://gl.example/g/p/-/merge_requests/3";
  const std::string forgejoURL = "https://fj.example/o/r/pulls/3";
  struct Case {
    std::string flag, configured, url, want;
  } cases[] = {
      {"  GitLab ", "forgejo", forgejoURL, "gitlab"},
      {"forgejo", "gitlab", gitlabURL, "forgejo"},
      {"", " Forgejo\t", gitlabURL, "forgejo"},
      {" ", "  ", forgejoURL, "forgejo"},
      {"", "", gitlabURL, "gitlab"},
      {"", "", "https://example.com/nothing", ""},
      // Unknown names pass through; the URL parser rejects them.
      {"BitBucket", "", gitlabURL, "bitbucket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveProvider(c.flag, c.configured, c.url), c.want)
        << c.flag << "|" << c.configured << "|" << c.url;
  }
}

config::Config Configured() {
  config::Config cfg;
  cfg.Pi.Binary = "/opt/pi/bin/pi";
  cfg.Pi.CodingAgentDir = "/home/ci/.pi/agent";
  cfg.Pi.ExtensionDir = "/ext/";
  cfg.Pi.Provider = "anthropic";
  cfg.Pi.Model = "claude";
  cfg.Pi.ThinkingLevel = "high";
  return cfg;
}

const std::vector<std::string> kFixedArgs = {"--mode",
                                             "rpc",
                                             "--no-session",
                                             "--no-skills",
                                             "--no-context-files",
                                             "--no-builtin-tools",
                                             "--no-extensions"};

TEST(BuildPiConfigTest, EverySettingPresent) {
  pi::Config pc =
      buildPiConfig(Configured(), {"A=1", "PI_CODING_AGENT_DIR=/old"});
  EXPECT_EQ(pc.BinaryPath, "/opt/pi/bin/pi");
  std::vector<std::string> want = kFixedArgs;
  // A trailing slash is kept: the path is joined as text.
  want.insert(want.end(),
              {"--extension", "/ext//pr-review.ts", "--provider", "anthropic",
               "--model", "claude", "--thinking", "high"});
  EXPECT_EQ(pc.Args, want);
  EXPECT_EQ(pc.SystemPromptPath, "");
  EXPECT_EQ(pc.StopTimeout, std::chrono::seconds(30));
  ASSERT_TRUE(pc.Env.has_value());
  EXPECT_EQ(*pc.Env, (std::vector<std::string>{
                         "A=1", "PI_CODING_AGENT_DIR=/old",
                         "PI_CODING_AGENT_DIR=/home/ci/.pi/agent"}));
}

TEST(BuildPiConfigTest, ExtensionDirFallsBackToCodingAgentDir) {
  config::Config cfg = Configured();
  cfg.Pi.ExtensionDir.clear();
  cfg.Pi.Provider.clear();
  cfg.Pi.ThinkingLevel.clear();
  pi::Config pc = buildPiConfig(cfg, {});
  std::vector<std::string> want = kFixedArgs;
  want.insert(want.end(),
              {"--extension", "/home/ci/.pi/agent/extensions/pr-review.ts",
               "--model", "claude"});
  EXPECT_EQ(pc.Args, want);
}

TEST(BuildPiConfigTest, NothingConfigured) {
  pi::Config pc = buildPiConfig(config::Config{}, {"HOME=/h", "PATH=/bin"});
  EXPECT_EQ(pc.BinaryPath, "pi");
  EXPECT_EQ(pc.Args, kFixedArgs);
  ASSERT_TRUE(pc.Env.has_value());
  EXPECT_EQ(*pc.Env, (std::vector<std::string>{"HOME=/h", "PATH=/bin"}));
}

TEST(BuildPiConfigTest, TokenNeverReachesTheAgent) {
  config::Config cfg = Configured();
  cfg.SCM.Token = "glpat-secret";
  pi::Config pc =
      buildPiConfig(cfg, {"SCM_TOKEN=glpat-secret", "X=1", "SCM_TOKEN",
                          "SCM_TOKENS=keep", "MY_SCM_TOKEN=keep"});
  ASSERT_TRUE(pc.Env.has_value());
  EXPECT_EQ(*pc.Env, (std::vector<std::string>{
                         "X=1", "SCM_TOKENS=keep", "MY_SCM_TOKEN=keep",
                         "PI_CODING_AGENT_DIR=/home/ci/.pi/agent"}));
  for (const std::string& a : pc.Args) {
    EXPECT_EQ(a.find("glpat-secret"), std::string::npos) << a;
  }
  // Nor what the agent writes to its standard error.
  EXPECT_EQ(pc.Redact, std::vector<std::string>{"glpat-secret"});
}

// A Forgejo server that never answers until the test ends.
class HangingServer {
 public:
  HangingServer() {
    http_.server().Get(".*",
                       [this](const httplib::Request&, httplib::Response& res) {
                         std::unique_lock<std::mutex> lock(mu_);
                         ++requests_;
                         cv_.wait(lock, [this] { return released_; });
                         res.status = 500;
                       });
    EXPECT_TRUE(http_.Start());
  }
  ~HangingServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    http_.Stop();
  }
  std::string URL() const { return http_.URL(); }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  fakes::TestHTTPServer http_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int requests_ = 0;
};

TEST(RunDeadlineTest, ReviewGivesUpWhenTheDeadlinePasses) {
  HangingServer server;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orvik-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string configPath = (dir / "c.toml").string();
  {
    std::ofstream f(configPath);
    f << "[scm]\nbase_url = \"" << server.URL() << "\"\ntoken = \"t\"\n";
  }
  RunOptions opts;
  opts.prURL = "https://fj.example/o/r/pulls/3";
  opts.configPath = configPath;
  // The client paces its first request one second after creation.
  opts.reviewTimeout = std::chrono::milliseconds(1500);
  base::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  base::Result<RunOutcome> st = run(opts);
  const auto took = std::chrono::steady_clock::now() - start;
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("review failed: bootstrap: "))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with("context deadline exceeded"))
      << st.error().message();
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace cmd
