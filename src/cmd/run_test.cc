/*
 * Tests three parts of a run: the order in which the SCM provider is chosen, the Pi process
 * settings built from the configuration and the environment, and a whole run against a server that
 * never answers. The buildPiConfig tests pass an explicit environment, so results do not depend on
 * the test process's own variables. The deadline test drives run end to end through a real client
 * against a local HTTP server.
 */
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

// The flag wins even padded and mixed-case, a flag of only spaces counts as absent, and the
// configured value is trimmed and lower-cased before the URL is consulted.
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

// Fills every Pi field so that each optional argument pair appears in the built command line.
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

// The fixed prefix buildPiConfig always emits; each expected argument list starts with it, so any
// change there must be mirrored here.
const std::vector<std::string> kFixedArgs = {"--mode",
                                             "rpc",
                                             "--no-session",
                                             "--no-skills",
                                             "--no-context-files",
                                             "--no-builtin-tools",
                                             "--no-extensions"};

// An inherited PI_CODING_AGENT_DIR passes the PI_ prefix rule and is kept, and the configured
// folder is appended after it, so both entries appear with the configured one last.
TEST(BuildPiConfigTest, EverySettingPresent) {
  pi::Config pc =
      buildPiConfig(Configured(), {"LANG=C", "PI_CODING_AGENT_DIR=/old"});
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
                         "LANG=C", "PI_CODING_AGENT_DIR=/old",
                         "PI_CODING_AGENT_DIR=/home/ci/.pi/agent"}));
}

// With no extension folder the extension is looked for under the coding-agent folder's extensions
// subfolder; the cleared provider and thinking level drop their flag pairs, leaving only --model.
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

// A default Config has no coding-agent folder, so nothing is appended to the environment and only
// the allow-listed HOME and PATH survive.
TEST(BuildPiConfigTest, NothingConfigured) {
  pi::Config pc = buildPiConfig(config::Config{}, {"HOME=/h", "PATH=/bin"});
  EXPECT_EQ(pc.BinaryPath, "pi");
  EXPECT_EQ(pc.Args, kFixedArgs);
  ASSERT_TRUE(pc.Env.has_value());
  EXPECT_EQ(*pc.Env, (std::vector<std::string>{"HOME=/h", "PATH=/bin"}));
}

// The agent sees only what the allow-list and pi.pass_env name; never a
// token, even when named.
TEST(BuildPiConfigTest, TheAgentGetsAMinimalEnvironment) {
  config::Config cfg = Configured();
  cfg.SCM.Token = "glpat-secret";
  // BUILD_TOKEN and gitlab_token are named in pass_env yet still dropped, since the token check
  // upper-cases the name and runs first; MISSING is absent from the environment and adds nothing.
  cfg.Pi.PassEnv = {"CORP_CA", "BUILD_TOKEN", "gitlab_token", "MISSING"};
  const std::vector<std::string> kept = {
      "PATH=/bin",
      "HOME=/h",
      "USER=ci",
      "LANG=C.UTF-8",
      "LC_ALL=C",
      "TZ=UTC",
      "TMPDIR=/t",
      "HTTPS_PROXY=http://p:3128",
      "https_proxy=x",
      "NO_PROXY=127.0.0.1",
      "no_proxy=y",
      "HTTP_PROXY=z",
      "http_proxy=z",
      "SSL_CERT_FILE=/ca.pem",
      "SSL_CERT_DIR=/certs",
      "NODE_EXTRA_CA_CERTS=/ca.pem",
      "NODE_OPTIONS=--max-old-space-size=4096",
      "PI_OFFLINE=1",
      "ANTHROPIC_API_KEY=sk-ant",
      "OPENAI_API_KEY=sk",
      "AWS_ACCESS_KEY_ID=AKIA",
      "AWS_SECRET_ACCESS_KEY=s",
      "AWS_REGION=eu",
      "AWS_BEARER_TOKEN_BEDROCK=b",
      "AWS_CONTAINER_CREDENTIALS_FULL_URI=u",
      "GOOGLE_APPLICATION_CREDENTIALS=/k.json",
      "CLOUDFLARE_ACCOUNT_ID=c",
      "AZURE_OPENAI_BASE_URL=https://a",
      "CORP_CA=/corp.pem"};
  // The bare SCM_TOKEN entry has no '=' and so its whole text is the name; =x has an empty name
  // and is skipped; PATHX and MY_PATH show that listed names match exactly, not as prefix or
  // suffix; PI_TOKEN is dropped despite the PI_ prefix.
  const std::vector<std::string> dropped = {"SCM_TOKEN=glpat-secret",
                                            "SCM_TOKEN",
                                            "CI_JOB_TOKEN=j",
                                            "GITLAB_TOKEN=g",
                                            "FORGEJO_TOKEN=f",
                                            "BUILD_TOKEN=b",
                                            "gitlab_token=g",
                                            "PI_TOKEN=p",
                                            "HF_TOKEN=h",
                                            "AWS_SESSION_TOKEN=s",
                                            "SCM_BASE_URL=u",
                                            "CI_SERVER_URL=u",
                                            "DATABASE_PASSWORD=p",
                                            "LD_PRELOAD=/x.so",
                                            "PATHX=1",
                                            "MY_PATH=1",
                                            "=x"};
  // Interleaving the two lists (17 dropped, 29 kept) checks that filtering keeps the relative
  // order of the kept entries.
  std::vector<std::string> environment;
  for (size_t i = 0; i < std::max(kept.size(), dropped.size()); ++i) {
    if (i < dropped.size()) environment.push_back(dropped[i]);
    if (i < kept.size()) environment.push_back(kept[i]);
  }
  pi::Config pc = buildPiConfig(cfg, environment);
  ASSERT_TRUE(pc.Env.has_value());
  std::vector<std::string> want = kept;
  want.push_back("PI_CODING_AGENT_DIR=/home/ci/.pi/agent");
  EXPECT_EQ(*pc.Env, want);
  // The token may reach the agent only as a value to redact, never in its arguments.
  for (const std::string& a : pc.Args) {
    EXPECT_EQ(a.find("glpat-secret"), std::string::npos) << a;
  }
  // Nor what the agent writes to its standard error.
  EXPECT_EQ(pc.Redact, std::vector<std::string>{"glpat-secret"});
}

// A Forgejo server that never answers until the test ends.
class HangingServer {
 public:
  // Each request is counted and then blocks until the destructor releases it, so the client sees a
  // connection that never answers.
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
      // Released before Stop, so stopping does not wait on handlers still blocked in the wait.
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
  // The process id keeps folders of concurrent test processes apart.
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
  // Removed before the assertions, so a failing ASSERT does not leave the folder behind.
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("review failed: bootstrap: "))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with("context deadline exceeded"))
      << st.error().message();
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
  // Far below any server or agent timeout, so passing shows the deadline, not the server, ended
  // the run.
  EXPECT_LT(took, std::chrono::seconds(5));
  // Exactly one request shows the client gave up after the deadline instead of retrying.
  EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace cmd
