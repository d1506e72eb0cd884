/*
 * Chooses the review points for one changed file from its path alone. The fixed general list
 * always comes first, then at most one list picked by extension. The build list follows when the
 * base name is a known build file, and the security list when a keyword occurs anywhere in the
 * path. Every list is built anew on each call, so callers may change what they get back. All
 * matching is case-sensitive.
 */
#include "review/checklist.h"

#include <array>
#include <initializer_list>

namespace review {
namespace {

// Tags every text with the same category and keeps the order of `items`, which fixes the order of
// each checklist.
std::vector<ChecklistItem> makeList(const char* category,
                                    std::initializer_list<const char*> items) {
  std::vector<ChecklistItem> out;
  out.reserve(items.size());
  for (const char* item : items) out.push_back({category, item});
  return out;
}

// Twelve items, first in every result of ForFile.
std::vector<ChecklistItem> generalChecklist() {
  return makeList(
      "general",
      {"Read the full file, not only the diff",
       "Understand the intended change", "Check correctness",
       "Check operation ordering", "Check error handling",
       "Check context cancellation", "Check configuration usage",
       "Check dependency/build impact", "Check security implications",
       "Check tests", "Check documentation consistency",
       "If changed behavior lacks unit tests, report it as a finding"});
}

std::vector<ChecklistItem> goChecklist() {
  return makeList(
      "go",
      {"Sentinel errors use errors.Is or errors.As",
       "Deferred Close errors are handled where important",
       "Sync errors are handled for durable writes",
       "Partial files are cleaned up on failure",
       "Context cancellation is respected", "Goroutine errors are propagated",
       "Interfaces remain compatible", "Imports are reflected in go.mod",
       "Exported behavior changes are documented and tested",
       "Tests cover new behavior"});
}

std::vector<ChecklistItem> shellChecklist() {
  return makeList("shell",
                  {"Variables are quoted", "set -euo pipefail is used safely",
                   "Pipelines behave correctly under pipefail",
                   "Interactive prompts are guarded with TTY checks",
                   "Paths are resolved only after required directories exist",
                   "Permissions are safe for secrets, configs, and backups",
                   "Commands are portable to the intended shell",
                   "Invalid Bash syntax is avoided"});
}

std::vector<ChecklistItem> configChecklist() {
  return makeList(
      "config", {"New fields are parsed", "New fields are validated",
                 "New fields are consumed at runtime", "Defaults are sensible",
                 "Secrets are not logged", "Invalid values fail early",
                 "Documentation matches implementation"});
}

std::vector<ChecklistItem> buildChecklist() {
  return makeList(
      "build",
      {"Makefile variables are defined", "Targets use valid package paths",
       "ldflags reference existing symbols", "Artifacts are named consistently",
       "Install and uninstall targets are safe",
       "CI behavior matches local build behavior"});
}

std::vector<ChecklistItem> securityChecklist() {
  return makeList(
      "security",
      {"Credentials are protected", "File permissions are least-privilege",
       "Paths are validated", "Shell command injection is avoided",
       "TLS, cloud, and database settings are safe",
       "Dependencies are appropriate and not obviously vulnerable"});
}

// Matched as plain substrings of the whole path, directories included, case-sensitively: "key"
// matches "docs/keyboard.md" and "auth" matches "author", while "src/Auth.go" matches nothing.
constexpr std::array<std::string_view, 12> kSecurityKeywords = {
    "auth", "token", "secret", "credential", "password",   "crypto",
    "tls",  "cert",  "key",    "security",   "permission", "access"};

// The last element's extension, dot included; a dot in a directory name does
// not count.
std::string_view extensionOf(std::string_view path) {
  // Walks back from the end and stops at the first slash, so "app.d/run" and "conf.d/" have no
  // extension, ".env" is its own extension and "a.tar.gz" gives ".gz".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  // No dot in the last element gives an empty view, which matches none of the extension lists.
  return {};
}

// The last element after trailing slashes are removed.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Reached only for an empty path; a path of slashes alone was cut to "/" above.
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  // For "tools/CMakeLists.txt/" the trailing slash is already gone, giving "CMakeLists.txt".
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Moves the strings of `more` instead of copying them.
void append(std::vector<ChecklistItem>& out, std::vector<ChecklistItem> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()),
             std::make_move_iterator(more.end()));
}

}  // namespace

bool isSecuritySensitive(std::string_view path) {
  for (std::string_view keyword : kSecurityKeywords) {
    if (path.find(keyword) != std::string_view::npos) return true;
  }
  return false;
}

// Compares the whole base name case-sensitively, so "makefile" and "Dockerfile.prod" are not build
// files.
bool isBuildFile(std::string_view base) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Makefile",     "go.mod",         "go.sum",
      "BUILD",        "BUILD.bazel",    "Cargo.toml",
      "package.json", "CMakeLists.txt", "Dockerfile"};
  for (std::string_view name : kNames) {
    if (base == name) return true;
  }
  return false;
}

std::vector<ChecklistItem> ForFile(std::string_view path) {
  std::vector<ChecklistItem> items = generalChecklist();
  std::string_view ext = extensionOf(path);
  // Extensions compare case-sensitively: "MAIN.GO" gets the general list only.
  if (ext == ".go") {
    append(items, goChecklist());
  } else if (ext == ".sh" || ext == ".bash") {
    append(items, shellChecklist());
  } else if (ext == ".yaml" || ext == ".yml" || ext == ".json" ||
             ext == ".toml" || ext == ".ini" || ext == ".cfg" ||
             ext == ".conf" || ext == ".env") {
    append(items, configChecklist());
  }
  // The build and security lists are added independently of the extension and of each other:
  // "secrets/package.json" gets general, config, build and security, 12 + 7 + 6 + 6 = 31 items.
  if (isBuildFile(baseName(path))) append(items, buildChecklist());
  if (isSecuritySensitive(path)) append(items, securityChecklist());
  return items;
}

}  // namespace review
