#include "forgejo/diff_split.h"

#include <cstring>

#include "base/text.h"

namespace forgejo {
namespace {

constexpr std::string_view kHeaderPrefix = "diff --git a/";

}  // namespace

std::pair<std::string, std::string> parseDiffGitHeader(std::string_view line) {
  if (!line.starts_with(kHeaderPrefix)) return {};
  std::string_view rest = line.substr(kHeaderPrefix.size());
  size_t cut = rest.find(" b/");
  if (cut == std::string_view::npos) return {};
  return {std::string(base::TrimSpace(rest.substr(0, cut))),
          std::string(base::TrimSpace(rest.substr(cut + 3)))};
}

std::map<std::string, std::string> splitRawDiffByFile(
    std::string_view rawDiff) {
  std::map<std::string, std::string> files;
  if (base::TrimSpace(rawDiff).empty()) return files;

  const char* data = rawDiff.data();
  const size_t size = rawDiff.size();
  std::string old_path;
  std::string new_path;
  // The current chunk is the input range [chunk_begin, chunk_end): its lines
  // are contiguous there, so its text is that range itself unless carriage
  // returns have to go. Each text is then allocated once at its exact size.
  bool chunk_has_lines = false;
  bool chunk_has_cr = false;
  size_t chunk_begin = 0;
  size_t chunk_end = 0;

  auto chunk_text = [&] {
    std::string_view range(data + chunk_begin, chunk_end - chunk_begin);
    if (!chunk_has_cr) return std::string(range);
    std::string text;
    text.reserve(range.size());
    while (true) {
      size_t nl = range.find('\n');
      std::string_view line = range.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      text.append(line);
      if (nl == std::string_view::npos) break;
      text.push_back('\n');
      range.remove_prefix(nl + 1);
    }
    return text;
  };

  auto flush = [&] {
    if (!chunk_has_lines) return;
    bool want_old =
        !old_path.empty() && old_path != new_path && !files.contains(old_path);
    if (!new_path.empty() || want_old) {
      std::string text = chunk_text();
      if (!new_path.empty()) {
        if (want_old) files.emplace(old_path, text);
        files.insert_or_assign(new_path, std::move(text));
      } else {
        files.emplace(old_path, std::move(text));
      }
    }
    chunk_has_lines = false;
    chunk_has_cr = false;
  };

  size_t pos = 0;
  while (pos < size) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    size_t end = nl ? static_cast<const char*>(nl) - data : size;
    // The line and its line feed must fit the reader's largest buffer; an
    // unterminated last line needs the same room. A longer line ends the
    // reading as if the text stopped before it.
    if (end - pos + 1 > kMaxDiffLineBytes) break;
    std::string_view line(data + pos, end - pos);
    const size_t begin = pos;
    pos = end + 1;
    const bool has_cr = !line.empty() && line.back() == '\r';
    if (has_cr) line.remove_suffix(1);

    if (line.starts_with(kHeaderPrefix)) {
      flush();
      auto [o, n] = parseDiffGitHeader(line);
      old_path = std::move(o);
      new_path = std::move(n);
    }
    if (!chunk_has_lines) {
      chunk_begin = begin;
      chunk_has_lines = true;
    }
    chunk_end = end;
    chunk_has_cr = chunk_has_cr || has_cr;
  }
  flush();
  return files;
}

}  // namespace forgejo
