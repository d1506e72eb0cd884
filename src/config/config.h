// The settings of one run: built-in defaults, then (once the change is known)
// the review settings its repository keeps, then an optional TOML file, then
// environment variables. Records are plain values; Load reads the process
// environment and is meant to be called once, from the main thread.
#ifndef ORVIK_CONFIG_CONFIG_H_
#define ORVIK_CONFIG_CONFIG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config {

// "scm.provider is required"
extern const base::Error ErrMissingScmProvider;
// "scm.provider must be \"forgejo\" or \"gitlab\""
extern const base::Error ErrInvalidScmProvider;
// "scm.base_url is required"
extern const base::Error ErrMissingScmBaseURL;
// "scm.token is required"
extern const base::Error ErrMissingScmToken;
// "pi.binary is required"
extern const base::Error ErrMissingPiBinary;
// "review.parallel must be from 1 to 16"
extern const base::Error ErrInvalidParallel;

// The most agents one review runs at once.
inline constexpr int64_t kMaxParallel = 16;

// TOML table [scm].
struct SCMConfig {
  std::string Provider;    // provider; SCM_PROVIDER
  std::string BaseURL;     // base_url; SCM_BASE_URL
  std::string Token;       // token; SCM_TOKEN (kept in memory only)
  int64_t MaxRetries = 0;  // max_retries; MAX_RETRIES (default 3, unused)
};

// TOML table [pi].
struct PiConfig {
  std::string Binary;          // binary; PI_BINARY
  std::string CodingAgentDir;  // coding_agent_dir; PI_CODING_AGENT_DIR
  std::string ExtensionDir;    // extension_dir; PI_EXTENSION_DIR
  std::string Provider;        // provider; PI_LLM_PROVIDER
  std::string Model;           // model; PI_LLM_MODEL
  std::string ThinkingLevel;   // thinking_level; PI_LLM_THINKING_LEVEL
  // pass_env: names of further environment variables the agent may see
  // (never a token).
  std::vector<std::string> PassEnv;
};

// TOML table [review]. Read by the front end, not by the review engine.
// One [[review.path_instructions]] table.
struct PathInstruction {
  std::string Glob;
  std::string Text;
};

struct ReviewConfig {
  int64_t AnchorMinScore = 0;  // anchor_min_score; ANCHOR_MIN_SCORE (80)
  bool DryRun = false;         // dry_run; DRY_RUN
  bool SecretScan = true;      // secret_scan (true)
  // fail_on: the severity gate's threshold as written; empty: none. The
  // front end checks the word.
  std::string FailOn;
  int64_t Parallel = 1;  // parallel; REVIEW_PARALLEL (1): agents at once
  // post_timeout_seconds; POST_TIMEOUT_SECONDS (600): how long posting the
  // comments may take in all.
  int64_t PostTimeoutSeconds = 600;
  // max_files; REVIEW_MAX_FILES (150, at least 1): the most files the agent
  // analyses, those with the most changed lines first.
  int64_t MaxFiles = 150;
  // max_file_bytes; REVIEW_MAX_FILE_BYTES (204800, at least 1): a file whose
  // diff is larger is not analysed.
  int64_t MaxFileBytes = 204800;
  // max_inline_comments; REVIEW_MAX_INLINE_COMMENTS (30, at least 0): the
  // most inline comments one run posts, most severe and confident first.
  int64_t MaxInlineComments = 30;
  // Thresholds for inline comments; empty means none. Load accepts only the
  // words of kSeverityWords and kConfidenceWords.
  std::string MinSeverity;    // min_severity
  std::string MinConfidence;  // min_confidence
  // incremental; REVIEW_INCREMENTAL (false): analyse only the files changed
  // since the head our last summary names, when that head is an ancestor.
  bool Incremental = false;
  // Globs of files left out of the review, and of files reviewed even when
  // an exclusion (a default one included) would leave them out.
  std::vector<std::string> Exclude;  // exclude
  std::vector<std::string> Include;  // include
  // Text added to every file's prompt, and to the prompts of the files
  // each glob matches.
  std::string Instructions;                       // instructions
  std::vector<PathInstruction> PathInstructions;  // [[path_instructions]]
};

// The values review.min_severity and review.min_confidence accept, highest
// first.
inline constexpr std::string_view kSeverityWords[] = {"critical", "high",
                                                      "medium", "low", "nit"};
inline constexpr std::string_view kConfidenceWords[] = {"high", "medium",
                                                        "low"};

struct Config {
  SCMConfig SCM;
  PiConfig Pi;
  ReviewConfig Review;
  std::string LogLevel;  // root key log_level; LOG_LEVEL (default "info")

  // Completeness check: the errors of the provider, base URL, token, Pi
  // binary and parallel checks joined in that order, or nothing when
  // complete.
  base::Status Validate() const;
};

// Defaults, then the file at `path` (skipped when empty, and when missing
// unless `required`), then the environment. Fails with "read config file: %w"
// or "parse config file: <path>: %w", or names the budget setting whose value
// (from the file or the environment) is out of range. Each key of the file that
// no setting reads is named in one warning progress line.
base::Result<Config> Load(std::string_view path, bool required = false);

// The settings file a repository keeps for the reviews of its changes.
inline constexpr std::string_view kRepositoryFileName = ".orvik-review.toml";

// The [review] table of a repository's settings file, checked, and what was
// left out of it. Only review settings that shape the review itself are
// taken: a repository never chooses the binary, the server, the token, the
// agent's environment, nor anything on the machine the review runs on.
struct RepositoryReview {
  // Names the file in messages: ".orvik-review.toml from branch main".
  std::string Name;
  // The review keys taken, in file order ("review.exclude").
  std::vector<std::string> Keys;
  // Root keys and tables other than [review] ("scm", "log_level").
  std::vector<std::string> Ignored;
  // Review settings a repository may not set ("review.secret_scan").
  std::vector<std::string> Refused;
  // Review keys no setting reads.
  std::vector<std::string> Unknown;

  struct Table;
  std::shared_ptr<const Table> taken;  // the Keys with their values
};

// The review keys a repository's file may set, without the "review." prefix.
extern const std::vector<std::string_view> kRepositoryReviewKeys;

// Reads a repository's settings file `text`. Fails on a TOML error, a value
// of the wrong type or a word no setting accepts, with "line L, column C:
// ..." (the key named when known).
base::Result<RepositoryReview> ParseRepositoryReview(std::string_view text,
                                                     std::string name);

// Load with `repository`'s review settings between the defaults and the file,
// so that the file and the environment override them key by key. The file's
// unknown keys are not named again (the first Load did).
base::Result<Config> Load(std::string_view path, bool required,
                          const RepositoryReview& repository);

// Looks an environment variable up; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Applies the seventeen environment variables; unset or empty ones, and
// numbers or booleans that do not parse, change nothing.
void applyEnvOverrides(Config& cfg);
void applyEnvOverrides(Config& cfg, const EnvLookup& lookup);

}  // namespace config

#endif  // ORVIK_CONFIG_CONFIG_H_
