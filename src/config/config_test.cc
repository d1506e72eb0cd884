/*
 * Tests how configuration is loaded: Load starts from defaults, lays a repository's review
 * settings and then an optional TOML file over them key by key, applies environment variables on
 * top, and only then checks the review budgets. ParseRepositoryReview, applyEnvOverrides and
 * Validate are also tested on their own. The LoadTest fixture unsets every variable in kVars and
 * makes a scratch folder for each test, then puts both back afterwards, so no test sees another's
 * files or the caller's shell.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// SetUp unsets every name here and TearDown restores it. A variable that Load reads but that is
// missing from this list would leak in from the shell running the tests.
constexpr const char* kVars[] = {
    "SCM_PROVIDER",     "SCM_BASE_URL",          "SCM_TOKEN",
    "PI_BINARY",        "PI_CODING_AGENT_DIR",   "PI_EXTENSION_DIR",
    "PI_LLM_PROVIDER",  "PI_LLM_MODEL",          "PI_LLM_THINKING_LEVEL",
    "MAX_RETRIES",      "ANCHOR_MIN_SCORE",      "DRY_RUN",
    "LOG_LEVEL",        "POST_TIMEOUT_SECONDS",  "REVIEW_INCREMENTAL",
    "REVIEW_MAX_FILES", "REVIEW_MAX_FILE_BYTES", "REVIEW_MAX_INLINE_COMMENTS"};

// Clears the variables Load reads and gives each test a scratch folder;
// restores the environment afterwards.
class LoadTest : public testing::Test {
 protected:
  // Each value is saved before it is unset, so TearDown can put back exactly what was there.
  void SetUp() override {
    for (const char* name : kVars) {
      // The value is copied into saved_ before unsetenv runs, because the pointer getenv returns
      // need not survive that call.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
    // The process id and the test name keep concurrent runs and separate tests from sharing a
    // folder.
    dir_ = fs::temp_directory_path() /
           ("orvik-config-test-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Everything is unset first, so a variable a test set but that was not set before the test
    // does not outlive it.
    for (const char* name : kVars) unsetenv(name);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    // Owner rights on the folder are restored first, so remove_all can walk into it and empty it.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  // Every call writes the same file name, so each call replaces the previous text; the loops below
  // rely on this to reuse one path.
  std::string Write(const std::string& text) {
    std::string path = (dir_ / "orvik-review.toml").string();
    // The temporary stream is flushed and closed at the end of this statement, before any Load can
    // read the file.
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir_;
  std::map<std::string, std::string> saved_;
};

// With no file at all, every field holds its default; the expected values below are those
// defaults.
TEST_F(LoadTest, DefaultsWithoutFileOrEnvironment) {
  // An empty path reads no file; a path to a missing file is not an error unless a file is
  // required.
  for (std::string path : {std::string(), (dir_ / "missing.toml").string()}) {
    auto cfg = Load(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->SCM.Provider, "");
    EXPECT_EQ(cfg->SCM.BaseURL, "");
    EXPECT_EQ(cfg->SCM.Token, "");
    EXPECT_EQ(cfg->SCM.MaxRetries, 3);
    EXPECT_EQ(cfg->Pi.Binary, "");
    EXPECT_EQ(cfg->Pi.ExtensionDir, "");
    EXPECT_EQ(cfg->Review.AnchorMinScore, 80);
    EXPECT_FALSE(cfg->Review.DryRun);
    EXPECT_TRUE(cfg->Review.SecretScan);
    EXPECT_EQ(cfg->Review.Parallel, 1);
    EXPECT_EQ(cfg->Review.PostTimeoutSeconds, 600);
    EXPECT_EQ(cfg->Review.MaxFiles, 150);
    EXPECT_EQ(cfg->Review.MaxFileBytes, 204800);
    EXPECT_EQ(cfg->Review.MaxInlineComments, 30);
    EXPECT_EQ(cfg->Pi.PassEnv, std::vector<std::string>{});
    EXPECT_EQ(cfg->LogLevel, "info");
  }
}

// Only keys present in the file change the config. Provider and AnchorMinScore keep their defaults
// here. Unknown keys produce warnings, not failures.
TEST_F(LoadTest, FileReplacesOnlyPresentKeys) {
  // Collects the log lines written during this test, so the warnings can be compared in full.
  base::LogCapture log;
  const std::string path = Write(R"(
log_level = "debug"
[scm]
base_url = "https://git.example.com"
max_retries = 0
unknown = [1, 2]
[pi]
binary = "/usr/bin/pi"
thinking_level = "high"
pass_env = ["CORP_CA_BUNDLE", "BUILD_ID"]
[extra]
x = 1
[review]
dry_run = true
secret_scan = false
parallel = 4
post_timeout_seconds = 5
max_files = 1
max_file_bytes = 1000
max_inline_comments = 0
min_severity = "medium"
min_confidence = "high"
incremental = true
exclude = ["docs/**", "*.snap"]
include = ["vendor/ours/"]
instructions = "Be brief."
log_level = "ignored here"

[[review.path_instructions]]
glob = "*.sql"
text = "Reversible migrations."
stray = 1
)");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->SCM.BaseURL, "https://git.example.com");
  // A file value of 0 is taken as given, not treated as unset.
  EXPECT_EQ(cfg->SCM.MaxRetries, 0);
  EXPECT_EQ(cfg->SCM.Provider, "");
  EXPECT_EQ(cfg->Pi.Binary, "/usr/bin/pi");
  EXPECT_EQ(cfg->Pi.ThinkingLevel, "high");
  EXPECT_EQ(cfg->Review.AnchorMinScore, 80);
  EXPECT_TRUE(cfg->Review.DryRun);
  EXPECT_FALSE(cfg->Review.SecretScan);
  EXPECT_EQ(cfg->Review.Parallel, 4);
  EXPECT_EQ(cfg->Review.PostTimeoutSeconds, 5);
  EXPECT_EQ(cfg->Review.MaxFiles, 1);
  EXPECT_EQ(cfg->Review.MaxFileBytes, 1000);
  EXPECT_EQ(cfg->Review.MaxInlineComments, 0);
  EXPECT_TRUE(cfg->Review.Incremental);
  EXPECT_EQ(cfg->Pi.PassEnv,
            (std::vector<std::string>{"CORP_CA_BUNDLE", "BUILD_ID"}));
  EXPECT_EQ(cfg->Review.MinSeverity, "medium");
  EXPECT_EQ(cfg->Review.MinConfidence, "high");
  EXPECT_EQ(cfg->Review.Exclude,
            (std::vector<std::string>{"docs/**", "*.snap"}));
  EXPECT_EQ(cfg->Review.Include, (std::vector<std::string>{"vendor/ours/"}));
  EXPECT_EQ(cfg->Review.Instructions, "Be brief.");
  ASSERT_EQ(cfg->Review.PathInstructions.size(), 1u);
  EXPECT_EQ(cfg->Review.PathInstructions[0].Glob, "*.sql");
  EXPECT_EQ(cfg->Review.PathInstructions[0].Text, "Reversible migrations.");
  // log_level is read only at the root. The copy under [review] is reported as unknown instead.
  EXPECT_EQ(cfg->LogLevel, "debug");
  // Every key no setting reads is named once, with the file, in file order.
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{
          "Warning: unknown setting scm.unknown in " + path + " (ignored)",
          "Warning: unknown setting review.log_level in " + path + " (ignored)",
          "Warning: unknown setting review.path_instructions[1].stray in " +
              path + " (ignored)",
          "Warning: unknown setting extra in " + path + " (ignored)",
      }));

  // A key written after [review] belongs to that table.
  cfg = Load(Write("[review]\nlog_level = \"debug\"\n"));
  ASSERT_TRUE(cfg.has_value());
  // The key sits inside [review], so the root LogLevel stays at its default "info".
  EXPECT_EQ(cfg->LogLevel, "info");
}

// Every malformed or mistyped file fails with "parse config file: <path>: line ..." and names the
// offending key where one applies.
TEST_F(LoadTest, BadFilesFail) {
  struct Case {
    std::string text, want_prefix, mentions;
  };
  const Case cases[] = {
      {"[scm\n", "parse config file: ", ""},
      {"[scm]\ntoken = \"a\"\ntoken = \"b\"\n", "parse config file: ", "token"},
      {"[scm]\n[scm]\n", "parse config file: ", "scm"},
      {"[scm]\nmax_retries = \"3\"\n",
       "parse config file: ", "scm.max_retries"},
      {"[review]\ndry_run = \"true\"\n",
       "parse config file: ", "review.dry_run"},
      {"[review]\nanchor_min_score = 80.0\n",
       "parse config file: ", "review.anchor_min_score"},
      {"[scm]\ntoken = 12\n", "parse config file: ", "scm.token"},
      {"scm = \"gitlab\"\n", "parse config file: ", "scm"},
      {"log_level = 1\n", "parse config file: ", "log_level"},
      {"[pi]\npass_env = \"A\"\n", "parse config file: ", "pi.pass_env"},
      {"[pi]\npass_env = [\"A\", 1]\n", "parse config file: ", "pi.pass_env"},
      // The thresholds take the exact lower-case words only.
      {"[review]\nmin_severity = \"major\"\n", "parse config file: ",
       "(key review.min_severity): \"major\" is not one of critical, high, "
       "medium, low, nit"},
      {"[review]\nmin_confidence = \"High\"\n",
       "parse config file: ", "review.min_confidence"},
      {"[review]\nmin_confidence = 2\n",
       "parse config file: ", "review.min_confidence"},
      {"[review]\nmax_files = \"10\"\n",
       "parse config file: ", "review.max_files"},
      {"[review]\nmax_inline_comments = 1.5\n",
       "parse config file: ", "review.max_inline_comments"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.text);
    auto cfg = Load(path);
    ASSERT_FALSE(cfg.has_value()) << c.text;
    const std::string& msg = cfg.error().message();
    // The prefix ends at "line ", and the next check requires more text after it, so a position is
    // present.
    const std::string prefix = c.want_prefix + path + ": line ";
    EXPECT_TRUE(msg.starts_with(prefix)) << msg;
    EXPECT_GT(msg.size(), prefix.size()) << msg;
    // An empty mentions string always matches, because find("") returns 0; the first case checks
    // only the prefix.
    EXPECT_NE(msg.find(c.mentions), std::string::npos) << msg;
  }

  // A directory fails at the read stage rather than the parse stage.
  auto dir = Load(dir_.string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(),
            "read config file: read " + dir_.string() + ": is a directory");

  // The permission case is skipped for root, because chmod 0 would not stop root from reading the
  // file.
  if (geteuid() != 0) {  // root reads anything
    std::string path = Write("[scm]\n");
    chmod(path.c_str(), 0);
    auto denied = Load(path);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message(),
              "read config file: open " + path + ": permission denied");
  }
}

// When required is true, a missing file is an error. When it is false, the same path yields
// defaults. An empty path reads nothing either way.
TEST_F(LoadTest, AFileGivenExplicitlyMustExist) {
  const std::string missing = (dir_ / "missing.toml").string();
  auto cfg = Load(missing, /*required=*/true);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "read config file: open " + missing +
                                       ": no such file or directory");
  EXPECT_TRUE(Load(missing, /*required=*/false).has_value());
  EXPECT_TRUE(Load("", /*required=*/true).has_value());  // reads no file
}

// Environment values win over the file. Texts are taken verbatim, and a number that does not parse
// is ignored rather than rejected.
TEST_F(LoadTest, EnvironmentOverridesFile) {
  std::string path = Write(R"(
[scm]
provider = "gitlab"
max_retries = 5
[pi]
binary = "pi-from-file"
)");
  // Only an empty value is skipped. Two spaces are a real value and replace the file's "gitlab".
  setenv("SCM_PROVIDER", "  ", 1);
  setenv("PI_BINARY", "", 1);  // empty: no change
  // "many" is not a number, so the file's 5 stands.
  setenv("MAX_RETRIES", "many", 1);
  // -1 is accepted here; AnchorMinScore is not among the budgets whose range is checked.
  setenv("ANCHOR_MIN_SCORE", "-1", 1);
  setenv("DRY_RUN", "T", 1);
  setenv("LOG_LEVEL", " Debug ", 1);
  setenv("POST_TIMEOUT_SECONDS", "2", 1);
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->SCM.Provider, "  ");
  EXPECT_EQ(cfg->Pi.Binary, "pi-from-file");
  EXPECT_EQ(cfg->SCM.MaxRetries, 5);
  EXPECT_EQ(cfg->Review.AnchorMinScore, -1);
  EXPECT_TRUE(cfg->Review.DryRun);
  EXPECT_EQ(cfg->LogLevel, " Debug ");
  EXPECT_EQ(cfg->Review.PostTimeoutSeconds, 2);
}

// The budgets are checked after the environment, so a value out of range
// fails wherever it came from.
TEST_F(LoadTest, BudgetsOutOfRangeFailNamingTheKey) {
  struct Case {
    std::string file, env, value, want;  // want empty: loads
  };
  // The fifth and sixth cases show the order. The file's valid 3 is overridden by an env value of
  // 0 and fails. The file's invalid -1 is overridden by 2 and loads.
  const Case cases[] = {
      {"max_files = 0", "", "", "review.max_files must be at least 1, not 0"},
      {"max_file_bytes = -5", "", "",
       "review.max_file_bytes must be at least 1, not -5"},
      {"max_inline_comments = -1", "", "",
       "review.max_inline_comments must be at least 0, not -1"},
      {"max_files = 1\nmax_file_bytes = 1\nmax_inline_comments = 0", "", "",
       ""},
      {"max_files = 3", "REVIEW_MAX_FILES", "0",
       "review.max_files must be at least 1, not 0"},
      {"max_inline_comments = -1", "REVIEW_MAX_INLINE_COMMENTS", "2", ""},
      {"", "REVIEW_MAX_FILE_BYTES", "0",
       "review.max_file_bytes must be at least 1, not 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.env);
    // The variable is set just for this case and unset right after Load, so it never reaches the
    // following cases.
    if (!c.env.empty()) setenv(c.env.c_str(), c.value.c_str(), 1);
    // The [review] header places each case's keys in that table; an empty c.file leaves only the
    // header.
    auto cfg = Load(Write("[review]\n" + c.file + "\n"));
    if (!c.env.empty()) unsetenv(c.env.c_str());
    if (c.want.empty()) {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.want);
    }
  }
}

// A repository's file: the [review] keys a repository may set are taken;
// other tables and root keys, refused review keys and unknown ones are
// named apart. Any bad value rejects the whole file.
TEST(RepositoryReviewTest, TakesOnlyReviewSettingsARepositoryMaySet) {
  // A repository file is sorted into four lists, each in file order. Ignored holds root keys and
  // tables other than review. Refused holds review keys a repository may not set, here
  // secret_scan. Unknown holds unrecognised review keys. Keys holds the review keys taken.
  auto repo = ParseRepositoryReview(R"(log_level = "debug"
[scm]
token = "x"
[review]
exclude = ["gen/**"]
secret_scan = false
colour = "red"
min_severity = "high"
[pi]
binary = "/bin/sh"
[[review.path_instructions]]
glob = "*.go"
text = "Go."
)",
                                    "repo.toml");
  ASSERT_TRUE(repo.has_value()) << repo.error().message();
  EXPECT_EQ(repo->Ignored,
            (std::vector<std::string>{"log_level", "scm", "pi"}));
  EXPECT_EQ(repo->Refused, (std::vector<std::string>{"review.secret_scan"}));
  EXPECT_EQ(repo->Unknown, (std::vector<std::string>{"review.colour"}));
  EXPECT_EQ(repo->Keys,
            (std::vector<std::string>{"review.exclude", "review.min_severity",
                                      "review.path_instructions"}));

  // Errors from a repository file begin with the position, and the key in parentheses where one
  // applies. They do not begin with the name passed as the second argument.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"[review\n", "line 1, column 8: "},
      {"review = 3\n", "line 1, column 10 (key review): incompatible types"},
      {"[review]\nexclude = \"a\"\n",
       "line 2, column 11 (key review.exclude): incompatible types"},
      {"[review]\nmin_severity = \"major\"\n",
       "line 2, column 16 (key review.min_severity): \"major\" is not one of"},
      // A refused key is still checked.
      {"[review]\nsecret_scan = \"no\"\n",
       "line 2, column 15 (key review.secret_scan): incompatible types"},
  };
  // Only the start of each message is compared, so the wording after the checked part may vary.
  for (const Case& c : bad) {
    auto got = ParseRepositoryReview(c.text, "repo.toml");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().message().starts_with(c.error))
        << got.error().message();
  }
}

// Defaults, then the repository's review settings, then the user's file,
// then the environment, key by key; a list of tables is replaced like any
// other key, and the user's file is not warned about twice.
TEST_F(LoadTest, RepositorySettingsLieUnderTheFileAndTheEnvironment) {
  // The repository sets six values. The user's file later overrides exclude and path_instructions,
  // and the environment overrides post_timeout_seconds.
  auto repo = ParseRepositoryReview(R"([review]
exclude = ["gen/**"]
min_severity = "high"
post_timeout_seconds = 100
anchor_min_score = 50
secret_scan = false
[[review.path_instructions]]
glob = "*.go"
text = "from the repository"
)",
                                    "repo.toml");
  ASSERT_TRUE(repo.has_value()) << repo.error().message();
  std::string path = Write(R"([review]
exclude = ["vendor/**"]
typo = 1
[[review.path_instructions]]
glob = "*.py"
text = "from the user"
)");
  setenv("POST_TIMEOUT_SECONDS", "7", 1);
  // The capture begins before Load. The user's file contains the unknown key typo, and the test
  // expects no line to be logged during this Load.
  base::LogCapture capture;
  // true requires the file to exist; *repo supplies the layer that lies under it.
  auto cfg = Load(path, true, *repo);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Review.Exclude, (std::vector<std::string>{"vendor/**"}));
  EXPECT_EQ(cfg->Review.MinSeverity, "high");
  // The repository's 100 is replaced by the environment's 7, not by anything in the file.
  EXPECT_EQ(cfg->Review.PostTimeoutSeconds, 7);
  EXPECT_EQ(cfg->Review.AnchorMinScore, 50);
  // secret_scan was refused from the repository, so the default true stands.
  EXPECT_TRUE(cfg->Review.SecretScan);
  ASSERT_EQ(cfg->Review.PathInstructions.size(), 1u);
  // The list of tables is replaced whole: only the user's one entry remains, not both.
  EXPECT_EQ(cfg->Review.PathInstructions[0].Text, "from the user");
  EXPECT_TRUE(capture.Lines().empty());

  // Without the user's file the repository's values stand.
  auto alone = Load("", false, *repo);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->Review.Exclude, (std::vector<std::string>{"gen/**"}));
  ASSERT_EQ(alone->Review.PathInstructions.size(), 1u);
  EXPECT_EQ(alone->Review.PathInstructions[0].Text, "from the repository");
}

// Drives applyEnvOverrides through an injected lookup instead of the process environment. Numbers
// must be whole decimal int64 text with at most one sign. Booleans take only the spellings listed.
// Any other value leaves the field unchanged.
TEST(EnvOverridesTest, NumbersAndBooleans) {
  struct Case {
    std::string value;
    std::optional<int64_t> number;  // nothing: ignored
    std::optional<bool> boolean;
  };
  const Case cases[] = {
      {"7", 7, std::nullopt},
      {"+7", 7, std::nullopt},
      {"-1", -1, std::nullopt},
      {"007", 7, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {" 7", std::nullopt, std::nullopt},
      {"+-7", std::nullopt, std::nullopt},
      {"1", 1, true},
      {"0", 0, false},
      {"t", std::nullopt, true},
      {"TRUE", std::nullopt, true},
      {"True", std::nullopt, true},
      {"F", std::nullopt, false},
      {"False", std::nullopt, false},
      {"yes", std::nullopt, std::nullopt},
      {"tRUE", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.SCM.MaxRetries = 42;
    cfg.Review.AnchorMinScore = 42;
    cfg.Review.Parallel = 42;
    // DryRun starts as the opposite of the expected result, so a change is visible. For an ignored
    // value, value_or(false) gives false, so DryRun starts true and must stay true.
    cfg.Review.DryRun = !c.boolean.value_or(false);
    cfg.Review.Incremental = cfg.Review.DryRun;
    const bool before = cfg.Review.DryRun;
    applyEnvOverrides(
        cfg, [&](std::string_view name) -> std::optional<std::string> {
          if (name == "MAX_RETRIES" || name == "ANCHOR_MIN_SCORE" ||
              name == "DRY_RUN" || name == "REVIEW_PARALLEL" ||
              name == "REVIEW_INCREMENTAL") {
            return c.value;
          }
          return std::nullopt;
        });
    // The seed of 42 is what an ignored value must leave in place.
    EXPECT_EQ(cfg.SCM.MaxRetries, c.number.value_or(42)) << c.value;
    EXPECT_EQ(cfg.Review.AnchorMinScore, c.number.value_or(42)) << c.value;
    EXPECT_EQ(cfg.Review.Parallel, c.number.value_or(42)) << c.value;
    EXPECT_EQ(cfg.Review.DryRun, c.boolean.value_or(before)) << c.value;
    EXPECT_EQ(cfg.Review.Incremental, c.boolean.value_or(before)) << c.value;
  }
}

TEST(EnvOverridesTest, TextsTakenAsIs) {
  const std::map<std::string, std::string> env = {
      {"SCM_PROVIDER", "GitLab"},
      {"SCM_BASE_URL", " https://h/ "},
      {"SCM_TOKEN", "tok"},
      {"PI_BINARY", "/opt/pi"},
      {"PI_CODING_AGENT_DIR", "/a"},
      {"PI_EXTENSION_DIR", "/e"},
      {"PI_LLM_PROVIDER", "anthropic"},
      {"PI_LLM_MODEL", "m"},
      {"PI_LLM_THINKING_LEVEL", "low"},
      {"LOG_LEVEL", "warn"},
  };
  Config cfg;
  applyEnvOverrides(cfg,
                    [&](std::string_view name) -> std::optional<std::string> {
                      auto it = env.find(std::string(name));
                      if (it == env.end()) return std::nullopt;
                      return it->second;
                    });
  EXPECT_EQ(cfg.SCM.Provider, "GitLab");
  EXPECT_EQ(cfg.SCM.BaseURL, " https://h/ ");
  EXPECT_EQ(cfg.SCM.Token, "tok");
  EXPECT_EQ(cfg.Pi.Binary, "/opt/pi");
  EXPECT_EQ(cfg.Pi.CodingAgentDir, "/a");
  EXPECT_EQ(cfg.Pi.ExtensionDir, "/e");
  EXPECT_EQ(cfg.Pi.Provider, "anthropic");
  EXPECT_EQ(cfg.Pi.Model, "m");
  EXPECT_EQ(cfg.Pi.ThinkingLevel, "low");
  EXPECT_EQ(cfg.LogLevel, "warn");
}

// Validate reports every problem it finds, one per line in a fixed order. Each matching sentinel
// error stays detectable through Is.
TEST(ValidateTest, CollectsInOrder) {
  Config complete;
  complete.SCM = {"gitlab", "https://h", "t", 3};
  complete.Pi.Binary = "pi";
  EXPECT_TRUE(complete.Validate().has_value());

  Config invalid = complete;
  // The provider is compared exactly, so a leading space makes "gitlab" invalid rather than
  // missing.
  invalid.SCM.Provider = " gitlab";
  auto st = invalid.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "scm.provider must be \"forgejo\" or \"gitlab\"");
  EXPECT_TRUE(st.error().Is(ErrInvalidScmProvider));

  // The parallel bounds are inclusive: 0, -1 and kMaxParallel + 1 fail, while kMaxParallel passes
  // after the loop.
  for (int64_t parallel : {int64_t{0}, int64_t{-1}, kMaxParallel + 1}) {
    Config bad = complete;
    bad.Review.Parallel = parallel;
    st = bad.Validate();
    ASSERT_FALSE(st.has_value()) << parallel;
    EXPECT_EQ(st.error().message(), "review.parallel must be from 1 to 16");
  }
  complete.Review.Parallel = kMaxParallel;
  EXPECT_TRUE(complete.Validate().has_value());

  Config empty;
  // Whitespace-only text counts as missing, so the provider and token are both reported as
  // required alongside the empty base URL and binary.
  empty.SCM.Provider = " \t";
  empty.SCM.Token = "  ";
  empty.Review.Parallel = 0;
  st = empty.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "scm.provider is required\nscm.base_url is required\n"
            "scm.token is required\npi.binary is required\n"
            "review.parallel must be from 1 to 16");
  for (const auto* e : {&ErrMissingScmProvider, &ErrMissingScmBaseURL,
                        &ErrMissingScmToken, &ErrMissingPiBinary}) {
    EXPECT_TRUE(st.error().Is(*e)) << e->message();
  }
  // A missing provider is reported only as missing, never also as invalid.
  EXPECT_FALSE(st.error().Is(ErrInvalidScmProvider));
}

}  // namespace
}  // namespace config
