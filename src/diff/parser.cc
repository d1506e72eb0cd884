#include "diff/parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "base/quote.h"
#include "base/text.h"
#include "fmt/core.h"

namespace diff {
namespace {

constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file";

// The conversion error's own text, in the wording callers of this package
// have always seen for an out-of-range start line.
std::string RangeErrorMessage(std::string_view digits) {
  return fmt::format("strconv.ParseInt: parsing {}: value out of range",
                     base::Quote(digits));
}

// Parses the digits a hunk-header group captured. The pattern guarantees
// ASCII digits only, so overflow is the only way to fail.
base::Result<int64_t> ParseStart(std::string_view digits) {
  int64_t value = 0;
  auto [ptr, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return base::Fail(RangeErrorMessage(digits));
  }
  return value;
}

// The next line number. A start line near the top of the range must not
// make the counter undefined: it wraps, as two's-complement counters do.
int64_t Next(int64_t& counter) {
  int64_t current = counter;
  counter = static_cast<int64_t>(static_cast<uint64_t>(counter) + 1);
  return current;
}

std::string_view FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::TrimSpace(v).empty()) return v;
  }
  return {};
}

}  // namespace

const re2::RE2& hunkHeaderPattern() {
  static const re2::RE2 pattern(R"(^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@)");
  return pattern;
}

std::string_view ToString(DiffLineKind kind) {
  switch (kind) {
    case DiffLineKind::kAdded:
      return "added";
    case DiffLineKind::kDeleted:
      return "deleted";
    case DiffLineKind::kContext:
      return "context";
  }
  return "context";
}

base::Result<std::vector<DiffLine>> ParseUnifiedDiff(
    std::string_view filePath, std::string_view diffText) {
  std::vector<DiffLine> lines;
  lines.reserve(
      static_cast<size_t>(std::count(diffText.begin(), diffText.end(), '\n')) +
      1);

  const re2::RE2& header = hunkHeaderPattern();
  bool in_hunk = false;
  int64_t old_line = 0;
  int64_t new_line = 0;
  int64_t hunk_index = -1;

  size_t pos = 0;
  const size_t size = diffText.size();
  while (pos <= size) {
    const char* start = diffText.data() + pos;
    const void* nl =
        pos < size ? std::memchr(start, '\n', size - pos) : nullptr;
    size_t len = nl ? static_cast<const char*>(nl) - start : size - pos;
    std::string_view line(start, len);
    pos += len + 1;

    if (line.size() >= 2 && line[0] == '@' && line[1] == '@') {
      re2::StringPiece old_digits, new_digits;
      if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()),
                                  header, &old_digits, &new_digits)) {
        return base::Fail(
            fmt::format("invalid hunk header: {}", base::Quote(line)));
      }
      auto old_start = ParseStart({old_digits.data(), old_digits.size()});
      if (!old_start) {
        return base::Fail(base::Error(
            fmt::format("invalid old line number in hunk header {}: {}",
                        base::Quote(line), old_start.error().message()),
            old_start.error()));
      }
      auto new_start = ParseStart({new_digits.data(), new_digits.size()});
      if (!new_start) {
        return base::Fail(base::Error(
            fmt::format("invalid new line number in hunk header {}: {}",
                        base::Quote(line), new_start.error().message()),
            new_start.error()));
      }
      old_line = *old_start;
      new_line = *new_start;
      ++hunk_index;
      in_hunk = true;
      continue;
    }
    if (!in_hunk || line.empty() || line.starts_with(kNoNewlineMarker)) {
      continue;
    }

    DiffLineKind kind;
    switch (line[0]) {
      case ' ':
        kind = DiffLineKind::kContext;
        break;
      case '+':
        kind = DiffLineKind::kAdded;
        break;
      case '-':
        kind = DiffLineKind::kDeleted;
        break;
      default:
        continue;
    }
    // Built in place: a large diff has millions of lines.
    DiffLine& out = lines.emplace_back();
    out.Kind = kind;
    if (kind != DiffLineKind::kAdded) out.OldLine = Next(old_line);
    if (kind != DiffLineKind::kDeleted) out.NewLine = Next(new_line);
    out.FilePath.assign(filePath);
    out.Text.assign(line.substr(1));
    out.HunkIndex = hunk_index;
  }
  return lines;
}

namespace {

base::Result<FileDiff> ParseOne(const RawDiff& raw) {
  std::string_view path =
      FirstNonEmpty({raw.NewPath, raw.FilePath, raw.OldPath});
  auto lines = ParseUnifiedDiff(path, raw.Diff);
  if (!lines) {
    return base::Fail(
        base::Error(fmt::format("parse diff for {}: {}", base::Quote(path),
                                lines.error().message()),
                    lines.error()));
  }
  return FileDiff{raw.OldPath, std::string(path), std::move(*lines)};
}

}  // namespace

base::Result<std::vector<FileDiff>> Parse(
    const std::vector<RawDiff>& rawDiffs) {
  std::vector<FileDiff> files;
  files.reserve(rawDiffs.size());
  for (const RawDiff& raw : rawDiffs) {
    base::Result<FileDiff> file = ParseOne(raw);
    if (!file) return base::Fail(std::move(file.error()));
    files.push_back(std::move(*file));
  }
  return files;
}

ParsedDiffs ParseEach(const std::vector<RawDiff>& rawDiffs) {
  ParsedDiffs out;
  out.Files.reserve(rawDiffs.size());
  for (const RawDiff& raw : rawDiffs) {
    base::Result<FileDiff> file = ParseOne(raw);
    if (file) {
      out.Files.push_back(std::move(*file));
    } else {
      out.Errors.push_back(std::move(file.error()));
    }
  }
  return out;
}

}  // namespace diff
