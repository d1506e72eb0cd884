// Which changed files the review leaves out, and why: files the team
// excludes by glob, and by default lock files, vendored trees, minified
// assets, generated files, deleted files, binary files and files the server
// gave no diff for. An include glob brings back any file the exclusions would
// leave out, except one without a text diff, which has nothing to review.
//
// A Filter is immutable after New; Reason may run on several threads.
#ifndef ORVIK_SCOPE_FILTER_H_
#define ORVIK_SCOPE_FILTER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scope/glob.h"

namespace scope {

struct Rules {
  std::vector<std::string> Exclude;  // review.exclude
  std::vector<std::string> Include;  // review.include
};

// One changed file as the filter sees it.
struct File {
  std::string_view NewPath;
  std::string_view OldPath;
  // The file's diff as the server gave it: hunks, with or without git's
  // header lines.
  std::string_view Diff;
};

// A file the review leaves out, with the reason shown to the reader.
struct NotReviewed {
  std::string Path;
  std::string Reason;
  bool operator==(const NotReviewed&) const = default;
};

// The reasons, as the report shows them. A file left out by review.exclude
// shows `matches review.exclude "PATTERN"`.
inline constexpr std::string_view kNoTextDiff = "no text diff";
inline constexpr std::string_view kBinary = "binary file";
inline constexpr std::string_view kDeleted = "deleted file";
inline constexpr std::string_view kLockFile = "lock file";
inline constexpr std::string_view kVendored = "vendored code";
inline constexpr std::string_view kMinified = "minified asset";
inline constexpr std::string_view kGenerated = "generated file";

class Filter {
 public:
  // Fails on a pattern that cannot be used: `review.exclude: "": empty
  // pattern`.
  static base::Result<Filter> New(const Rules& rules);

  // Why `file` is left out, or nothing when it is reviewed. Globs are
  // matched against the new path, and the old path of a deleted file.
  std::optional<std::string> Reason(const File& file) const;

 private:
  Filter() = default;

  std::vector<Glob> exclude_;
  std::vector<Glob> include_;
};

// The path a file is known by in lists of files: the new path, or the old
// one when the file was deleted (or the new one is missing).
std::string_view DisplayPath(const File& file);

// Facts read from a diff's text. Exposed for tests.
bool IsDeletion(std::string_view diff);
bool IsBinary(std::string_view diff);
// Whether the file's first lines, as far as the diff shows them, say that
// a tool wrote it ("Code generated ... DO NOT EDIT", "@generated").
bool SaysGenerated(std::string_view diff);

}  // namespace scope

#endif  // ORVIK_SCOPE_FILTER_H_
