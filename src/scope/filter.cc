#include "scope/filter.h"

#include <fmt/format.h>

#include <charconv>
#include <span>

#include "base/quote.h"
#include "base/text.h"

namespace scope {
namespace {

// The lock files of the common package managers: written by tools, long,
// and reviewed through the manifest beside them.
constexpr std::string_view kLockFiles[] = {
    "package-lock.json",
    "npm-shrinkwrap.json",
    "yarn.lock",
    "pnpm-lock.yaml",
    "bun.lockb",
    "Cargo.lock",
    "go.sum",
    "poetry.lock",
    "Pipfile.lock",
    "uv.lock",
    "Gemfile.lock",
    "composer.lock",
    "packages.lock.json",
    "paket.lock",
    "Podfile.lock",
    "pubspec.lock",
    "mix.lock",
    "flake.lock",
    "gradle.lockfile",
};
constexpr std::string_view kVendoredTrees[] = {"vendor/", "node_modules/",
                                               "third_party/"};
constexpr std::string_view kMinifiedAssets[] = {"*.min.js", "*.min.css",
                                                "*.map"};

// How many of a file's first lines may carry the generated-file notice.
constexpr int kGeneratedHeaderLines = 5;

struct Defaults {
  std::vector<Glob> lock, vendored, minified;
};

std::vector<Glob> CompileAll(std::span<const std::string_view> patterns) {
  std::vector<Glob> out;
  for (std::string_view p : patterns) out.push_back(*Glob::Compile(p));
  return out;
}

const Defaults& DefaultGlobs() {
  static const Defaults* d =
      new Defaults{CompileAll(kLockFiles), CompileAll(kVendoredTrees),
                   CompileAll(kMinifiedAssets)};
  return *d;
}

const Glob* FirstMatch(const std::vector<Glob>& globs, std::string_view path) {
  for (const Glob& g : globs) {
    if (g.Matches(path)) return &g;
  }
  return nullptr;
}

// Calls `fn(line)` for each line of `text` until it returns false.
template <typename Fn>
void EachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The new side's start and count of a "@@ -a,b +c,d @@" line; a count left
// out is 1, as in git.
std::optional<std::pair<int64_t, int64_t>> NewSide(std::string_view line) {
  if (!line.starts_with("@@ -")) return std::nullopt;
  size_t plus = line.find(" +", 4);
  if (plus == std::string_view::npos) return std::nullopt;
  const char* p = line.data() + plus + 2;
  const char* end = line.data() + line.size();
  int64_t start = 0;
  int64_t count = 1;
  auto r = std::from_chars(p, end, start);
  if (r.ec != std::errc()) return std::nullopt;
  if (r.ptr < end && *r.ptr == ',') {
    auto c = std::from_chars(r.ptr + 1, end, count);
    if (c.ec != std::errc()) return std::nullopt;
  }
  return std::pair{start, count};
}

}  // namespace

bool IsBinary(std::string_view diff) {
  bool found = false;
  EachLine(diff, [&](std::string_view line) {
    if (line.starts_with("@@")) return false;  // a text diff
    found = line.starts_with("Binary files ") ||
            line.starts_with("GIT binary patch");
    return !found;
  });
  return found;
}

bool IsDeletion(std::string_view diff) {
  bool header = false;
  bool hunks = false;
  bool all_empty = true;  // every hunk leaves nothing on the new side
  EachLine(diff, [&](std::string_view line) {
    if (!hunks &&
        (line.starts_with("deleted file mode ") || line == "+++ /dev/null")) {
      header = true;
      return false;
    }
    if (auto side = NewSide(line)) {
      hunks = true;
      if (side->first != 0 || side->second != 0) {
        all_empty = false;
        return false;
      }
    }
    return true;
  });
  return header || (hunks && all_empty);
}

bool SaysGenerated(std::string_view diff) {
  bool in_first = false;  // inside the hunk that starts at line 1
  int seen = 0;
  bool found = false;
  EachLine(diff, [&](std::string_view line) {
    if (auto side = NewSide(line)) {
      if (in_first) return false;  // the first lines are behind us
      in_first = side->first == 1;
      return true;
    }
    if (!in_first || line.empty() || (line[0] != ' ' && line[0] != '+')) {
      return true;
    }
    const std::string lower = base::ToLower(line);
    found = lower.find("@generated") != std::string::npos ||
            (lower.find("generated") != std::string::npos &&
             line.find("DO NOT EDIT") != std::string::npos);
    return !found && ++seen < kGeneratedHeaderLines;
  });
  return found;
}

std::string_view DisplayPath(const File& file) {
  if (file.NewPath.empty() || IsDeletion(file.Diff)) {
    return file.OldPath.empty() ? file.NewPath : file.OldPath;
  }
  return file.NewPath;
}

base::Result<Filter> Filter::New(const Rules& rules) {
  Filter f;
  auto compile = [](const std::vector<std::string>& patterns,
                    std::string_view key,
                    std::vector<Glob>& out) -> base::Status {
    for (const std::string& p : patterns) {
      auto g = Glob::Compile(p);
      if (!g) {
        return base::Fail(base::Error::Wrap(
            fmt::format("{}: {}", key, base::Quote(p)), g.error()));
      }
      out.push_back(std::move(*g));
    }
    return base::Ok();
  };
  ORVIK_TRY(compile(rules.Exclude, "review.exclude", f.exclude_));
  ORVIK_TRY(compile(rules.Include, "review.include", f.include_));
  return f;
}

std::optional<std::string> Filter::Reason(const File& file) const {
  // Nothing to send, whatever the globs say. A rename or mode change
  // without edits still goes to the agent, as git's header lines.
  if (file.Diff.empty()) return std::string(kNoTextDiff);
  if (IsBinary(file.Diff)) return std::string(kBinary);
  const std::string_view path = DisplayPath(file);
  if (FirstMatch(include_, path) != nullptr) return std::nullopt;
  if (const Glob* g = FirstMatch(exclude_, path)) {
    return fmt::format("matches review.exclude {}", base::Quote(g->pattern()));
  }
  if (IsDeletion(file.Diff)) return std::string(kDeleted);
  const Defaults& d = DefaultGlobs();
  if (FirstMatch(d.lock, path) != nullptr) return std::string(kLockFile);
  if (FirstMatch(d.vendored, path) != nullptr) return std::string(kVendored);
  if (FirstMatch(d.minified, path) != nullptr) return std::string(kMinified);
  if (SaysGenerated(file.Diff)) return std::string(kGenerated);
  return std::nullopt;
}

}  // namespace scope
