#include "diff/parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "base/quote.h"
#include "base/text.h"
#include "diff/prefault.h"
#include "diff/shared_text.h"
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

// std::count widens every byte to a 64-bit sum; counting blocks of at most
// 255 bytes in a byte-wide sum lets the compiler compare 16 bytes at a time.
// It runs once over the whole diff before the lines are built.
size_t CountLineFeeds(std::string_view text) {
  size_t total = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    const size_t block = std::min<size_t>(left, 255);
    uint8_t count = 0;
    for (size_t i = 0; i < block; ++i) count += p[i] == '\n';
    total += count;
    p += block;
    left -= block;
  }
  return total;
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

namespace {

// Every produced line shares `path` and holds a piece of `text`.
base::Result<std::vector<DiffLine>> ParseLines(const SharedString& path,
                                               const SharedString& text) {
  const std::string_view diffText = text.view();
  // At most one line per line feed, plus an unterminated last line.
  const size_t max_lines = CountLineFeeds(diffText) + 1;
  std::vector<DiffLine> lines;
  lines.reserve(max_lines);
  WriteAhead ahead;
  BulkRefs path_refs(path, max_lines);
  BulkRefs text_refs(text, max_lines);

  const re2::RE2& header = hunkHeaderPattern();
  bool in_hunk = false;
  int64_t old_line = 0;
  int64_t new_line = 0;
  int32_t hunk_index = -1;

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
      if (hunk_index == INT32_MAX) {
        return base::Fail(
            fmt::format("too many hunks (more than {})", INT32_MAX));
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
    // Built in place, each field once: a large diff has millions of lines.
    ahead.Before(lines);
    lines.emplace_back(
        path_refs.Whole(),
        kind != DiffLineKind::kAdded ? std::optional(Next(old_line))
                                     : std::nullopt,
        kind != DiffLineKind::kDeleted ? std::optional(Next(new_line))
                                       : std::nullopt,
        text_refs.Piece(static_cast<size_t>(line.data() - diffText.data()) + 1,
                        line.size() - 1),
        kind, hunk_index);
  }
  return lines;
}

}  // namespace

base::Result<std::vector<DiffLine>> ParseUnifiedDiff(
    std::string_view filePath, std::string_view diffText) {
  // The lines keep a copy of the text; a large one is prefaulted in one go.
  std::string copy;
  copy.reserve(diffText.size());
  PrefaultForWrite(copy.data(), diffText.size());
  copy.assign(diffText);
  return ParseLines(SharedString(filePath), SharedString(std::move(copy)));
}

namespace {

// `diff` is the raw diff's text, copied or moved out of it by the caller.
base::Result<FileDiff> ParseOne(const RawDiff& raw, SharedString diff) {
  std::string_view path =
      FirstNonEmpty({raw.NewPath, raw.FilePath, raw.OldPath});
  SharedString shared_path(path);
  auto lines = ParseLines(shared_path, diff);
  if (!lines) {
    return base::Fail(
        base::Error(fmt::format("parse diff for {}: {}", base::Quote(path),
                                lines.error().message()),
                    lines.error()));
  }
  return FileDiff{raw.OldPath, std::string(path), std::move(*lines)};
}

// The diff text of `raw`: moved out of a batch the caller gave up, so that
// the parsed lines point into it instead of into a copy.
SharedString TextOf(const RawDiff& raw) { return SharedString(raw.Diff); }
SharedString TextOf(RawDiff& raw) { return SharedString(std::move(raw.Diff)); }

template <typename Batch>
base::Result<std::vector<FileDiff>> ParseBatch(Batch& rawDiffs) {
  std::vector<FileDiff> files;
  files.reserve(rawDiffs.size());
  for (auto& raw : rawDiffs) {
    base::Result<FileDiff> file = ParseOne(raw, TextOf(raw));
    if (!file) return base::Fail(std::move(file.error()));
    files.push_back(std::move(*file));
  }
  return files;
}

template <typename Batch>
ParsedDiffs ParseEachOf(Batch& rawDiffs) {
  ParsedDiffs out;
  out.Files.reserve(rawDiffs.size());
  for (auto& raw : rawDiffs) {
    base::Result<FileDiff> file = ParseOne(raw, TextOf(raw));
    if (file) {
      out.Files.push_back(std::move(*file));
    } else {
      out.Errors.push_back(std::move(file.error()));
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<FileDiff>> Parse(
    const std::vector<RawDiff>& rawDiffs) {
  return ParseBatch(rawDiffs);
}

base::Result<std::vector<FileDiff>> Parse(std::vector<RawDiff>&& rawDiffs) {
  return ParseBatch(rawDiffs);
}

ParsedDiffs ParseEach(const std::vector<RawDiff>& rawDiffs) {
  return ParseEachOf(rawDiffs);
}

ParsedDiffs ParseEach(std::vector<RawDiff>&& rawDiffs) {
  return ParseEachOf(rawDiffs);
}

}  // namespace diff
