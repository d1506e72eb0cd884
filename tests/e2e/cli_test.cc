// The command line and the start of a run as CI sees them: exit statuses,
// the usage text, the single error line and the progress lines before the
// review begins. No network is needed.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

// Builds the exact usage text the binary prints on stderr, with argv0 put into the first line.
// UsageAndExitStatus compares the whole of stderr to it byte for byte, so any change to a flag's
// help text, to its default or to the flags' alphabetical order must be made here too.
std::string Usage(const std::string& argv0) {
  return "Usage of " + argv0 +
         ":\n"
         "  -codequality string\n"
         "    \tWrite a GitLab Code Quality report (JSON) to this file\n"
         "  -config string\n"
         "    \tTOML config file path (default \"orvik-review.toml\")\n"
         "  -extension-dir string\n"
         "    \tDirectory containing Pi extensions (default: "
         "$PI_CODING_AGENT_DIR/extensions)\n"
         "  -fail-on string\n"
         "    \tExit 3 when a validated finding of this severity or worse "
         "remains:\n"
         "    \tcritical, high, medium, low, nit or none (default: "
         "review.fail_on, else none)\n"
         "  -incremental\n"
         "    \tAnalyze only the files changed since the head our last summary "
         "names\n"
         "    \t(default: review.incremental, else false)\n"
         "  -output string\n"
         "    \tWrite JSON output to file (default: stdout text)\n"
         "  -post\n"
         "    \tPost findings to SCM (default: dry-run, print only)\n"
         "  -pr string\n"
         "    \tPR/MR URL (GitLab or Forgejo format) [required]\n"
         "  -sarif string\n"
         "    \tWrite a SARIF 2.1.0 report to this file\n"
         "  -scm string\n"
         "    \tSCM provider: \"gitlab\" or \"forgejo\" (auto-detected from "
         "URL if omitted)\n"
         "  -status\n"
         "    \tSet the commit status \"orvik-review\" on the change's head "
         "commit:\n"
         "    \tpending during the review, then success or failed (per "
         "--fail-on)\n"
         "  -version\n"
         "    \tPrint the version and the Pi version it was tested with\n";
}

// Passed as argv[0] so the usage header names this path and not the real location of the binary,
// which keeps the expected text the same wherever the build puts it.
constexpr char kArgv0[] = "./bin/orvik-review-agent";

// Each case runs with no configuration file and needs no network. Error cases expect exactly one
// error line followed by the full usage text; help requests expect the usage text alone with exit
// 0. In every case stdout stays empty.
TEST(CommandLineTest, UsageAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string first_line;  // before the usage text; empty for none
  } cases[] = {
      {{}, 2, "error: --pr is required"},
      {{"--pr="}, 2, "error: --pr is required"},
      {{"-post", "-scm", "gitlab"}, 2, "error: --pr is required"},
      // Parsing stops at the first non-flag; what follows would be lost.
      {{"stray", "--pr", "https://h/o/r/pulls/1"},
       2,
       "error: unexpected argument \"stray\""},
      {{"--pr", "https://h/o/r/pulls/1", "stray", "--post", "--output",
        "x.json"},
       2,
       "error: unexpected argument \"stray\""},
      {{"--pr", "https://h/o/r/pulls/1", "--", "--post"},
       2,
       "error: unexpected argument \"--post\""},
      {{"--version", "\x1b[2J"}, 2, "error: unexpected argument \"\\x1b[2J\""},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-pr", "https://h/o/r/pulls/1", "-help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--pr=https://h/o/r/pulls/1", "--verbose"},
       2,
       "flag provided but not defined: -verbose"},
      {{"--pr"}, 2, "flag needs an argument: -pr"},
      {{"--pr", "u", "--post=maybe"},
       2,
       "invalid boolean value \"maybe\" for -post: parse error"},
  };
  // One scratch folder serves every case and never receives a file, so no default
  // orvik-review.toml can change a case's outcome.
  TempDir dir;
  for (const Case& c : cases) {
    Invocation inv;
    inv.args = c.args;
    inv.env = BaseEnv();
    inv.cwd = dir.path();
    inv.argv0 = kArgv0;
    Outcome o = RunBinary(AgentBinary(), inv);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(o.exit_code, c.exit_code) << label;
    std::string want = Usage(kArgv0);
    // An empty first_line marks a help case, where the usage text is all of stderr. For example,
    // {"-x"} expects "flag provided but not defined: -x\n" followed by the usage text.
    if (!c.first_line.empty()) want = c.first_line + "\n" + want;
    EXPECT_EQ(o.err, want) << label;
    // Usage goes to stderr even for -h and --help, so stdout must stay empty in every case.
    EXPECT_EQ(o.out, "") << label;
  }
}

// --version needs no --pr and wins over the other flags.
TEST(CommandLineTest, Version) {
  // The second list puts -version after a valid -pr, to show that the version wins over the other
  // flags. inv.cwd is left empty, so the child runs in the test's own directory.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"},
        std::vector<std::string>{"-pr", "https://h/o/r/pulls/1", "-version"}}) {
    Invocation inv;
    inv.args = args;
    inv.env = BaseEnv();
    Outcome o = RunBinary(AgentBinary(), inv);
    EXPECT_EQ(o.exit_code, 0);
    // Both values are build-time macros. The line must match exactly, trailing newline included.
    EXPECT_EQ(o.out, std::string("orvik-review-agent ") + ORVIK_VERSION +
                         " (tested with Pi " + ORVIK_PI_VERSION + ")\n");
    EXPECT_EQ(o.err, "");
  }
}

// Runs the agent in a scratch directory with `toml` as its default
// configuration file (none when empty).
class RunTest : public testing::Test {
 protected:
  // Runs in dir_, so the default configuration file is whatever WriteConfig last wrote there.
  // extra_env is appended after BaseEnv, which adds token or provider variables for a single case.
  Outcome RunAgent(std::vector<std::string> args,
                   std::vector<std::string> extra_env = {}) {
    Invocation inv;
    inv.args = std::move(args);
    inv.env = BaseEnv();
    inv.env.insert(inv.env.end(), extra_env.begin(), extra_env.end());
    inv.cwd = dir_.path();
    return RunBinary(AgentBinary(), inv);
  }
  // Writes under the default name the binary looks for in its working directory, replacing any
  // earlier content.
  void WriteConfig(std::string_view toml) {
    dir_.WriteFile("orvik-review.toml", toml);
  }

  TempDir dir_;
};

// The Forgejo URL carries a port, so the reference and the warning read "fj.example:3000". The
// GitLab URL has a nested group path.
const char kForgejoURL[] = "https://fj.example:3000/acme/widgets/pulls/12";
const char kGitLabURL[] =
    "https://gl.example/group/sub/proj/-/merge_requests/7";

// Every case must exit 1 with an empty stdout and exactly one non-log line on stderr. log_lines
// pins how far the run got, counted in the order of ProgressLinesUpToTheReview's list without its
// warning. For example, 1 stops after "Loading configuration...", 3 after "SCM provider: ..." and
// 5 after "Creating SCM client...". The " BitBucket" case also shows that the flag's value is
// trimmed and lowercased before it is reported.
TEST_F(RunTest, FailuresBeforeTheReview) {
  struct Case {
    std::string name;
    std::string toml;  // default config file content; empty for none
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error_line;  // exact, or a prefix when ending in "..."
    size_t log_lines;        // progress lines written before failing
  } cases[] = {
      {"config is a directory",
       "",
       {"--config", ".", "--pr", kGitLabURL},
       {},
       "error: load config: read config file: ...",
       1},
      {"explicit config file missing",
       "",
       {"--config", "nope.toml", "--pr", kGitLabURL},
       {},
       "error: load config: read config file: open nope.toml: no such file or "
       "directory",
       1},
      // Checked before any request, not after a long review.
      {"--output into a missing folder",
       "",
       {"--output", "no/such/out.json", "--pr", kGitLabURL},
       {},
       "error: write output file: create no/such/out.json: no such file or "
       "directory",
       2},
      {"type mismatch",
       "[scm]\nmax_retries = \"3\"\n",
       {"--pr", kGitLabURL},
       {},
       "error: load config: parse config file: orvik-review.toml: line 2, "
       "column 15 (key scm.max_retries): ...",
       1},
      {"duplicate key",
       "[pi]\nmodel = \"a\"\nmodel = \"b\"\n",
       {"--pr", kGitLabURL},
       {},
       "error: load config: parse config file: ...",
       1},
      {"syntax error",
       "[scm\n",
       {"--pr", kGitLabURL},
       {},
       "error: load config: parse config file: ...",
       1},
      {"no provider",
       "",
       {"--pr", "https://example.com/a/b"},
       {},
       "error: cannot determine SCM provider: use --scm flag, set "
       "scm.provider in config, or provide a recognizable URL",
       2},
      {"unknown provider by flag",
       "",
       {"--scm", " BitBucket", "--pr", kGitLabURL},
       {},
       "error: parse PR URL: unsupported provider \"bitbucket\": provider "
       "must be \"gitlab\" or \"forgejo\"",
       3},
      {"URL of the other provider",
       "[scm]\nprovider = \"gitlab\"\n",
       {"--pr", kForgejoURL},
       {},
       "error: parse PR URL: invalid merge request URL "
       "\"https://fj.example:3000/acme/widgets/pulls/12\"; expected "
       "https://<host>/<group>/<project>/-/merge_requests/<iid>",
       3},
      {"no token",
       "",
       {"--pr", kGitLabURL},
       {"SCM_BASE_URL=https://gl.example"},
       "error: create SCM client: gitlab token is required",
       5},
      {"no base URL",
       "",
       {"--pr", kForgejoURL},
       {"SCM_TOKEN=t"},
       "error: create SCM client: forgejo base URL is required",
       5},
      // An empty --config reads no file, not even a broken default one.
      {"empty --config",
       "[scm\n",
       {"--config=", "--pr", kGitLabURL},
       {},
       "error: create SCM client: gitlab base URL is required",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // dir_ is shared by all cases here, so a file written by an earlier case is removed when this
    // case wants none. A failed remove of a file that is not there is ignored.
    if (c.toml.empty()) {
      std::remove((dir_.path() + "/orvik-review.toml").c_str());
    } else {
      WriteConfig(c.toml);
    }
    Outcome o = RunAgent(c.args, c.env);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    std::vector<std::string> plain = o.PlainErrLines();
    ASSERT_EQ(plain.size(), 1u) << o.err;
    // A trailing "..." marks errors whose tail comes from the OS or the TOML parser. The second
    // check makes sure some text follows the fixed prefix.
    if (c.error_line.ends_with("...")) {
      const std::string prefix =
          c.error_line.substr(0, c.error_line.size() - 3);
      EXPECT_TRUE(plain[0].starts_with(prefix)) << plain[0];
      EXPECT_GT(plain[0].size(), prefix.size()) << plain[0];
    } else {
      EXPECT_EQ(plain[0], c.error_line);
    }
    EXPECT_EQ(o.LogMessages().size(), c.log_lines) << o.err;
  }
}

// Checks precedence among the sources. The -scm flag ("Forgejo", in any case) overrides the file's
// gitlab, although the "Config loaded" line still shows the file's value. PI_LLM_MODEL overrides
// the file's model. The -pr value is trimmed of spaces. An empty binary becomes "pi".
// --extension-dir is joined verbatim, which gives "/x//pr-review.ts".
TEST_F(RunTest, ProgressLinesUpToTheReview) {
  WriteConfig(R"(log_level = "debug"
[scm]
provider = "gitlab"
base_url = "http://127.0.0.1:1"
token = "from-file-token"
[pi]
binary = ""
provider = "anthropic"
model = "file-model"
coding_agent_dir = "/agent"
)");
  const std::string token = "glpat-SECRET-e2e-value";
  Outcome o = RunAgent({"-scm", "Forgejo", "--extension-dir=/x/", "-pr",
                        std::string("  ") + kForgejoURL + " "},
                       {"SCM_TOKEN=" + token, "PI_LLM_MODEL=env-model",
                        "PI_LLM_THINKING_LEVEL=low"});
  std::vector<std::string> want = {
      "Loading configuration...",
      "Config loaded: SCM=gitlab, LLM=anthropic/env-model",
      "SCM provider: forgejo",
      "PR reference: fj.example:3000 #12",
      // The link names one server, the settings another: said once,
      // before the first request.
      "Warning: the change's URL names server fj.example:3000 but requests "
      "go to 127.0.0.1:1 (the configured base URL)",
      "Creating SCM client...",
      "SCM client created",
      "Pi config: binary=pi, args=[--mode rpc --no-session --no-skills "
      "--no-context-files --no-builtin-tools --no-extensions --extension "
      "/x//pr-review.ts --provider anthropic --model env-model --thinking low]",
      "Starting review...",
  };
  std::vector<std::string> logs = o.LogMessages();
  ASSERT_GE(logs.size(), want.size()) << o.err;
  logs.resize(want.size());
  EXPECT_EQ(logs, want);
  // Nothing is reachable at the configured server, so the run fails, but
  // only after the review has started.
  EXPECT_EQ(o.exit_code, 1);
  ASSERT_FALSE(o.PlainErrLines().empty());
  EXPECT_TRUE(o.PlainErrLines().back().starts_with("error: ")) << o.err;
  // Neither the environment token nor the file token may appear anywhere on stderr, error text
  // included.
  EXPECT_EQ(o.err.find(token), std::string::npos);
  EXPECT_EQ(o.err.find("from-file-token"), std::string::npos);
  EXPECT_EQ(o.out, "");
}

// A fresh fixture holds no orvik-review.toml. A missing default file is not an error, unlike the
// explicit "--config nope.toml" case, so the environment supplies the provider and the LLM.
// logs[1] is the "Config loaded" line.
TEST_F(RunTest, MissingDefaultConfigUsesEnvironment) {
  Outcome o =
      RunAgent({"--pr", kGitLabURL},
               {"SCM_PROVIDER=gitlab", "PI_LLM_PROVIDER=p", "PI_LLM_MODEL=m"});
  std::vector<std::string> logs = o.LogMessages();
  ASSERT_GE(logs.size(), 2u) << o.err;
  EXPECT_EQ(logs[1], "Config loaded: SCM=gitlab, LLM=p/m");
  EXPECT_EQ(o.PlainErrLines(),
            std::vector<std::string>{
                "error: create SCM client: gitlab base URL is required"});
}

}  // namespace
}  // namespace e2e
