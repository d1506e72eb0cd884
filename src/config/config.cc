/*
 * Builds the run's settings in layers: Defaults, then a repository's filtered [review] table, then
 * an optional TOML file, then environment variables, and finally range checks on the review
 * budgets. Decoder wraps one TOML table, copies each key it is asked for into a Config field with
 * exact type matching, and remembers every name asked so that AppendUnknown can report the rest in
 * file order. Decode drives one Decoder per known table. ParseRepositoryReview runs Decode on a
 * throwaway Config to check a repository's file, then strips the keys it may not set and keeps the
 * trimmed TOML tree in a shared RepositoryReview::Table, which LoadLayers decodes again as its
 * second layer. Validate is separate and reports every incomplete field at once.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/parse.h"
#include "base/quote.h"
#include "base/text.h"

namespace config {

const base::Error ErrMissingScmProvider("scm.provider is required");
const base::Error ErrInvalidScmProvider(
    "scm.provider must be \"forgejo\" or \"gitlab\"");
const base::Error ErrMissingScmBaseURL("scm.base_url is required");
const base::Error ErrMissingScmToken("scm.token is required");
const base::Error ErrMissingPiBinary("pi.binary is required");
const base::Error ErrInvalidParallel("review.parallel must be from 1 to 16");

namespace {

// err keeps the raw errno so LoadLayers can tell ENOENT (skippable when not required) from other
// failures; message is already formatted for the error text.
struct ReadFailure {
  int err;
  std::string message;
};

// Whole-file read that tells a missing file apart from one that exists but
// cannot be read (a directory, for example, opens but does not read).
std::expected<std::string, ReadFailure> ReadWholeFile(const std::string& path) {
  // O_CLOEXEC keeps this descriptor out of any program the process later execs.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(ReadFailure{
        err, fmt::format("open {}: {}", path, base::ErrnoText(err))});
  }
  std::string data;
  char buf[65536];
  // Reads in 64 KiB chunks until read returns 0; EINTR retries without closing, and any other
  // error closes the descriptor before returning the saved errno.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{
          err, fmt::format("read {}: {}", path, base::ErrnoText(err))});
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Names shown in Mismatch messages; node types not listed fall to "none".
std::string_view TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "none";
  }
}

base::Error Mismatch(std::string_view key, const toml::node& node,
                     std::string_view want) {
  const auto& where = node.source().begin;
  return base::Error(
      fmt::format("line {}, column {} (key {}): incompatible types: TOML value "
                  "has type {}; "
                  "destination has type {}",
                  where.line, where.column, key, TypeName(node), want));
}

// Copies the keys the record knows from one table; strict about types.
// Remembers which keys it was asked for, so that the rest can be reported.
class Decoder {
 public:
  // table_ is held by reference, so a Decoder must not outlive its table; prefix_ carries the
  // trailing dot, so with "scm." Name("token") gives "scm.token".
  explicit Decoder(const toml::table& table, std::string prefix = "")
      : table_(table), prefix_(std::move(prefix)) {}

  // An absent key leaves `out` untouched, which is how an earlier layer's value or the default
  // survives; value_exact does no conversion, so an integer is refused where a string is wanted.
  base::Status String(std::string_view key, std::string& out) {
    const toml::node* node = Find(key);
    if (node == nullptr) return base::Ok();
    auto v = node->value_exact<std::string>();
    if (!v) return base::Fail(Mismatch(Name(key), *node, "string"));
    out = std::move(*v);
    return base::Ok();
  }
  base::Status Int(std::string_view key, int64_t& out) {
    const toml::node* node = Find(key);
    if (node == nullptr) return base::Ok();
    auto v = node->value_exact<int64_t>();
    if (!v) return base::Fail(Mismatch(Name(key), *node, "integer"));
    out = *v;
    return base::Ok();
  }
  base::Status Bool(std::string_view key, bool& out) {
    const toml::node* node = Find(key);
    if (node == nullptr) return base::Ok();
    auto v = node->value_exact<bool>();
    if (!v) return base::Fail(Mismatch(Name(key), *node, "boolean"));
    out = *v;
    return base::Ok();
  }
  // An array of strings; any other element fails like a wrong type.
  base::Status StringList(std::string_view key, std::vector<std::string>& out) {
    const toml::node* node = Find(key);
    if (node == nullptr) return base::Ok();
    const toml::array* arr = node->as_array();
    if (arr == nullptr) {
      return base::Fail(Mismatch(Name(key), *node, "array of strings"));
    }
    // Elements are collected into a local list and assigned only after all of them pass, so a
    // failure leaves `out` as it was; a bad element's message points at that element, not at the
    // array.
    std::vector<std::string> list;
    for (const toml::node& item : *arr) {
      auto v = item.value_exact<std::string>();
      if (!v) return base::Fail(Mismatch(Name(key), item, "string"));
      list.push_back(std::move(*v));
    }
    out = std::move(list);
    return base::Ok();
  }
  // A string that must be one of `words`.
  base::Status Word(std::string_view key,
                    std::span<const std::string_view> words, std::string& out) {
    const toml::node* node = Find(key);
    if (node == nullptr) return base::Ok();
    auto v = node->value_exact<std::string>();
    if (!v) return base::Fail(Mismatch(Name(key), *node, "string"));
    // The match is exact, so "High" fails with "... is not one of critical, high, medium, low,
    // nit" for min_severity.
    if (std::find(words.begin(), words.end(), *v) == words.end()) {
      const auto& where = node->source().begin;
      std::string allowed;
      for (std::string_view w : words) {
        if (!allowed.empty()) allowed += ", ";
        allowed += w;
      }
      return base::Fail(base::Error(fmt::format(
          "line {}, column {} (key {}): {} is not one of {}", where.line,
          where.column, Name(key), base::Quote(*v), allowed)));
    }
    out = std::move(*v);
    return base::Ok();
  }
  // The tables of the array of tables under `key` ([[key]]); none when the
  // key is absent.
  base::Status TableList(std::string_view key,
                         std::vector<const toml::table*>& out) {
    const toml::node* node = Find(key);
    if (node == nullptr) return base::Ok();
    const toml::array* arr = node->as_array();
    if (arr == nullptr) {
      return base::Fail(Mismatch(Name(key), *node, "array of tables"));
    }
    // Pointers into the array are appended without clearing `out`; they stay valid only while the
    // parsed table lives.
    for (const toml::node& item : *arr) {
      if (!item.is_table())
        return base::Fail(Mismatch(Name(key), item, "table"));
      out.push_back(item.as_table());
    }
    return base::Ok();
  }
  // The sub-table under `key`, or nothing when the key is absent.
  base::Result<const toml::table*> Table(std::string_view key) {
    const toml::node* node = Find(key);
    // Absence is a success with a null pointer, which callers must tell apart from a failure.
    if (node == nullptr) return nullptr;
    if (!node->is_table())
      return base::Fail(Mismatch(Name(key), *node, "table"));
    return node->as_table();
  }

  // Appends the full names of the keys of this table that no call above
  // asked for, in the order they appear in the file.
  void AppendUnknown(std::vector<std::string>& out) const {
    // Pairs sort by source position first, so names come out in the order the keys appear in the
    // file.
    std::vector<std::pair<toml::source_position, std::string>> unknown;
    for (const auto& [key, node] : table_) {
      if (!asked_.contains(key.str())) {
        unknown.emplace_back(key.source().begin, Name(key.str()));
      }
    }
    std::sort(unknown.begin(), unknown.end());
    for (auto& [where, name] : unknown) out.push_back(std::move(name));
  }

 private:
  // The key is recorded even when absent, so AppendUnknown reports only keys no call asked for,
  // whatever the outcome of the lookup.
  const toml::node* Find(std::string_view key) {
    asked_.emplace(key);
    return table_.get(key);
  }
  std::string Name(std::string_view key) const {
    return prefix_ + std::string(key);
  }

  const toml::table& table_;
  std::string prefix_;
  std::set<std::string, std::less<>> asked_;
};

// Decodes the tables the record knows into `cfg` and lists every other key
// in `unknown` (a whole unknown table counts as one key).
base::Status Decode(const toml::table& root, Config& cfg,
                    std::vector<std::string>& unknown) {
  // Fetching each section through top.Table marks "scm", "pi" and "review" as asked, so an unknown
  // table such as [foo] is reported once, as "foo", by the last AppendUnknown; the unknown list
  // thus holds section keys first and root keys last.
  Decoder top(root);
  ORVIK_TRY(top.String("log_level", cfg.LogLevel));

  ORVIK_TRY_ASSIGN(const toml::table* scm, top.Table("scm"));
  if (scm != nullptr) {
    Decoder d(*scm, "scm.");
    ORVIK_TRY(d.String("provider", cfg.SCM.Provider));
    ORVIK_TRY(d.String("base_url", cfg.SCM.BaseURL));
    ORVIK_TRY(d.String("token", cfg.SCM.Token));
    ORVIK_TRY(d.Int("max_retries", cfg.SCM.MaxRetries));
    d.AppendUnknown(unknown);
  }
  ORVIK_TRY_ASSIGN(const toml::table* pi, top.Table("pi"));
  if (pi != nullptr) {
    Decoder d(*pi, "pi.");
    ORVIK_TRY(d.String("binary", cfg.Pi.Binary));
    ORVIK_TRY(d.String("coding_agent_dir", cfg.Pi.CodingAgentDir));
    ORVIK_TRY(d.String("extension_dir", cfg.Pi.ExtensionDir));
    ORVIK_TRY(d.String("provider", cfg.Pi.Provider));
    ORVIK_TRY(d.String("model", cfg.Pi.Model));
    ORVIK_TRY(d.String("thinking_level", cfg.Pi.ThinkingLevel));
    ORVIK_TRY(d.StringList("pass_env", cfg.Pi.PassEnv));
    d.AppendUnknown(unknown);
  }
  ORVIK_TRY_ASSIGN(const toml::table* review, top.Table("review"));
  if (review != nullptr) {
    Decoder d(*review, "review.");
    ORVIK_TRY(d.Int("anchor_min_score", cfg.Review.AnchorMinScore));
    ORVIK_TRY(d.Bool("dry_run", cfg.Review.DryRun));
    ORVIK_TRY(d.Bool("secret_scan", cfg.Review.SecretScan));
    ORVIK_TRY(d.String("fail_on", cfg.Review.FailOn));
    ORVIK_TRY(d.Int("parallel", cfg.Review.Parallel));
    ORVIK_TRY(d.Int("post_timeout_seconds", cfg.Review.PostTimeoutSeconds));
    ORVIK_TRY(d.Int("max_files", cfg.Review.MaxFiles));
    ORVIK_TRY(d.Int("max_file_bytes", cfg.Review.MaxFileBytes));
    ORVIK_TRY(d.Int("max_inline_comments", cfg.Review.MaxInlineComments));
    ORVIK_TRY(d.Word("min_severity", kSeverityWords, cfg.Review.MinSeverity));
    ORVIK_TRY(
        d.Word("min_confidence", kConfidenceWords, cfg.Review.MinConfidence));
    ORVIK_TRY(d.Bool("incremental", cfg.Review.Incremental));
    ORVIK_TRY(d.StringList("exclude", cfg.Review.Exclude));
    ORVIK_TRY(d.StringList("include", cfg.Review.Include));
    ORVIK_TRY(d.String("instructions", cfg.Review.Instructions));
    std::vector<const toml::table*> paths;
    ORVIK_TRY(d.TableList("path_instructions", paths));
    // The [[review.path_instructions]] tables follow the [review] keys in a
    // file, so their unknown keys are named after those.
    std::vector<std::string> nested;
    std::vector<PathInstruction> entries;
    for (size_t i = 0; i < paths.size(); ++i) {
      // Indexes count from 1: an unknown key x in the second table is named
      // "review.path_instructions[2].x".
      Decoder p(*paths[i], fmt::format("review.path_instructions[{}].", i + 1));
      PathInstruction entry;
      ORVIK_TRY(p.String("glob", entry.Glob));
      ORVIK_TRY(p.String("text", entry.Text));
      p.AppendUnknown(nested);
      entries.push_back(std::move(entry));
    }
    // Like every other key, the tables of a later layer replace an earlier
    // layer's instead of adding to them.
    if (review->contains("path_instructions")) {
      cfg.Review.PathInstructions = std::move(entries);
    }
    d.AppendUnknown(unknown);
    unknown.insert(unknown.end(), nested.begin(), nested.end());
  }
  top.AppendUnknown(unknown);
  return base::Ok();
}

}  // namespace

// Every check runs, so all problems are joined into one error rather than only the first; blank
// strings count as missing, and a non-blank provider must match exactly, so " gitlab" with a
// leading space gives ErrInvalidScmProvider.
base::Status Config::Validate() const {
  std::vector<base::Error> errs;
  if (base::TrimSpace(SCM.Provider).empty()) {
    errs.push_back(ErrMissingScmProvider);
  } else if (SCM.Provider != "forgejo" && SCM.Provider != "gitlab") {
    errs.push_back(ErrInvalidScmProvider);
  }
  if (base::TrimSpace(SCM.BaseURL).empty())
    errs.push_back(ErrMissingScmBaseURL);
  if (base::TrimSpace(SCM.Token).empty()) errs.push_back(ErrMissingScmToken);
  if (base::TrimSpace(Pi.Binary).empty()) errs.push_back(ErrMissingPiBinary);
  // Parallel 0 or 17 fails here; LoadLayers checks only the three budget limits, so this range is
  // left to Validate.
  if (Review.Parallel < 1 || Review.Parallel > kMaxParallel)
    errs.push_back(ErrInvalidParallel);
  if (errs.empty()) return base::Ok();
  return base::Fail(base::Error::Join(std::move(errs)));
}

void applyEnvOverrides(Config& cfg, const EnvLookup& lookup) {
  // An empty variable counts as unset, so FOO= cannot blank out a value from the file.
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    auto v = lookup(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  auto text = [&](std::string_view name, std::string& field) {
    if (auto v = get(name)) field = std::move(*v);
  };
  // A value that does not parse is dropped silently: REVIEW_PARALLEL=abc keeps the earlier value,
  // and no range is checked here.
  auto integer = [&](std::string_view name, int64_t& field) {
    if (auto v = get(name)) {
      if (auto n = base::ParseInt64(*v)) field = *n;
    }
  };
  text("SCM_PROVIDER", cfg.SCM.Provider);
  text("SCM_BASE_URL", cfg.SCM.BaseURL);
  text("SCM_TOKEN", cfg.SCM.Token);
  text("PI_BINARY", cfg.Pi.Binary);
  text("PI_CODING_AGENT_DIR", cfg.Pi.CodingAgentDir);
  text("PI_EXTENSION_DIR", cfg.Pi.ExtensionDir);
  text("PI_LLM_PROVIDER", cfg.Pi.Provider);
  text("PI_LLM_MODEL", cfg.Pi.Model);
  text("PI_LLM_THINKING_LEVEL", cfg.Pi.ThinkingLevel);
  integer("MAX_RETRIES", cfg.SCM.MaxRetries);
  integer("ANCHOR_MIN_SCORE", cfg.Review.AnchorMinScore);
  integer("REVIEW_PARALLEL", cfg.Review.Parallel);
  integer("POST_TIMEOUT_SECONDS", cfg.Review.PostTimeoutSeconds);
  integer("REVIEW_MAX_FILES", cfg.Review.MaxFiles);
  integer("REVIEW_MAX_FILE_BYTES", cfg.Review.MaxFileBytes);
  integer("REVIEW_MAX_INLINE_COMMENTS", cfg.Review.MaxInlineComments);
  if (auto v = get("DRY_RUN")) {
    if (auto b = base::ParseBool(*v)) cfg.Review.DryRun = *b;
  }
  if (auto v = get("REVIEW_INCREMENTAL")) {
    if (auto b = base::ParseBool(*v)) cfg.Review.Incremental = *b;
  }
  text("LOG_LEVEL", cfg.LogLevel);
}

void applyEnvOverrides(Config& cfg) {
  applyEnvOverrides(cfg,
                    [](std::string_view name) -> std::optional<std::string> {
                      // The name is copied into a std::string because a string_view need not be
                      // NUL-terminated as getenv requires.
                      const char* v = std::getenv(std::string(name).c_str());
                      if (v == nullptr) return std::nullopt;
                      return std::string(v);
                    });
}

namespace {

// AnchorMinScore 80, MaxRetries 3 and LogLevel "info" replace the members' zero or empty
// initializers; the other three assignments repeat them.
Config Defaults() {
  Config cfg;
  cfg.SCM.MaxRetries = 3;
  cfg.Review.AnchorMinScore = 80;
  cfg.Review.SecretScan = true;
  cfg.Review.Parallel = 1;
  cfg.Review.PostTimeoutSeconds = 600;
  cfg.LogLevel = "info";
  return cfg;
}

// Gives parse errors the same "line L, column C" shape as Mismatch.
base::Error ParseFailure(const toml::parse_error& e) {
  const auto& where = e.source().begin;
  return base::Error(fmt::format("line {}, column {}: {}", where.line,
                                 where.column, e.description()));
}

}  // namespace

// Holds a whole root table so that Decode can run over it again unchanged; held through a
// shared_ptr to const, copies of a RepositoryReview share one tree.
struct RepositoryReview::Table {
  toml::table root;  // {review = {the taken keys}}
};

// Settings that shape only what is reviewed and how findings are reported.
// Left out on purpose: secret_scan, which decides what text of the change
// leaves this machine for the model's provider (a choice for whoever runs
// the review, not for the repository under review).
const std::vector<std::string_view> kRepositoryReviewKeys = {
    "anchor_min_score",
    "dry_run",
    "fail_on",
    "parallel",
    "post_timeout_seconds",
    "min_severity",
    "min_confidence",
    "incremental",
    "exclude",
    "include",
    "instructions",
    "path_instructions",
    "max_files",
    "max_file_bytes",
    "max_inline_comments",
};

base::Result<RepositoryReview> ParseRepositoryReview(std::string_view text,
                                                     std::string name) {
  RepositoryReview out;
  out.Name = std::move(name);
  toml::table root;
  try {
    // Passing out.Name as the source path makes toml++ attach the file's name to positions.
    root = toml::parse(text, out.Name);
  } catch (const toml::parse_error& e) {
    return base::Fail(ParseFailure(e));
  }
  // Keys in the order the file gives them.
  auto ordered = [](const toml::table& table) {
    std::vector<std::pair<toml::source_position, std::string>> keys;
    for (const auto& [key, node] : table) {
      keys.emplace_back(key.source().begin, std::string(key.str()));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  // ordered returns copies of the names, so erasing from root inside the loop does not disturb the
  // iteration; non-review keys land in Ignored in file order.
  for (auto& [where, key] : ordered(root)) {
    if (key != "review") {
      out.Ignored.push_back(key);
      root.erase(key);
    }
  }
  toml::table* review = nullptr;
  if (toml::node* node = root.get("review"); node != nullptr) {
    // A root key such as review = 1 fails the whole file rather than being ignored.
    if (!node->is_table())
      return base::Fail(Mismatch("review", *node, "table"));
    review = node->as_table();
  }

  auto taken = std::make_shared<RepositoryReview::Table>();
  if (review != nullptr) {
    // Every key is checked as the user's file would be, refused ones
    // included: a file with a bad value is not trusted at all. (Edited in
    // place: copies of toml++ nodes lose their positions in the file.)
    Config scratch = Defaults();
    // With only [review] left in root, every unknown name here starts with "review."; scratch is
    // thrown away, so this call only checks types and words, refused keys such as secret_scan
    // included.
    ORVIK_TRY(Decode(root, scratch, out.Unknown));
    std::set<std::string, std::less<>> unknown(out.Unknown.begin(),
                                               out.Unknown.end());
    // Splits each key three ways: a file with exclude, secret_scan and foo yields Keys
    // ["review.exclude"], Refused ["review.secret_scan"] and Unknown ["review.foo"], with the last
    // two erased from the kept tree.
    for (auto& [where, key] : ordered(*review)) {
      const std::string full = "review." + key;
      if (unknown.contains(full)) {
        review->erase(key);
      } else if (std::ranges::find(kRepositoryReviewKeys, key) ==
                 kRepositoryReviewKeys.end()) {
        out.Refused.push_back(full);
        review->erase(key);
      } else {
        out.Keys.push_back(full);
      }
    }
    // Without a [review] table taken still exists but holds an empty root, so the later Decode
    // changes nothing.
    taken->root = std::move(root);
  }
  out.taken = std::move(taken);
  return out;
}

namespace {

base::Result<Config> LoadLayers(std::string_view path, bool required,
                                const RepositoryReview* repository) {
  // Each later step overwrites only the keys it sets, so precedence runs defaults, repository,
  // file, environment.
  Config cfg = Defaults();
  if (repository != nullptr && repository->taken != nullptr) {
    // Checked when it was parsed.
    std::vector<std::string> unknown;
    ORVIK_TRY(Decode(repository->taken->root, cfg, unknown));
  }

  if (!path.empty()) {
    std::string p(path);
    auto data = ReadWholeFile(p);
    // A missing file is skipped unless required; any other failure, such as permission denied or a
    // directory, fails even when not required.
    if (!data && (required || data.error().err != ENOENT)) {
      return base::Fail(base::Error::Wrap("read config file",
                                          base::Error(data.error().message)));
    }
    if (data) {
      toml::table root;
      try {
        root = toml::parse(*data, p);
      } catch (const toml::parse_error& e) {
        return base::Fail(base::Error::Wrap(
            "parse config file", base::Error::Wrap(p, ParseFailure(e))));
      }
      std::vector<std::string> unknown;
      if (auto st = Decode(root, cfg, unknown); !st) {
        return base::Fail(base::Error::Wrap("parse config file",
                                            base::Error::Wrap(p, st.error())));
      }
      // Warnings are printed only by the call without a repository, so the second Load does not
      // repeat them.
      if (repository == nullptr) {
        for (const std::string& key : unknown) {
          base::Logf("Warning: unknown setting {} in {} (ignored)", key, p);
        }
      }
    }
  }
  applyEnvOverrides(cfg);
  // Checked once the environment has had its say, whichever set the value.
  struct Limit {
    std::string_view key;
    int64_t value, least;
  };
  // Checked after the environment so a variable cannot slip past: REVIEW_MAX_FILES=0 fails with
  // "review.max_files must be at least 1, not 0".
  for (const Limit& l :
       {Limit{"review.max_files", cfg.Review.MaxFiles, 1},
        Limit{"review.max_file_bytes", cfg.Review.MaxFileBytes, 1},
        Limit{"review.max_inline_comments", cfg.Review.MaxInlineComments, 0}}) {
    if (l.value < l.least) {
      return base::Fail(base::Error(fmt::format(
          "{} must be at least {}, not {}", l.key, l.least, l.value)));
    }
  }
  return cfg;
}

}  // namespace

base::Result<Config> Load(std::string_view path, bool required) {
  return LoadLayers(path, required, nullptr);
}

base::Result<Config> Load(std::string_view path, bool required,
                          const RepositoryReview& repository) {
  return LoadLayers(path, required, &repository);
}

}  // namespace config
