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

  std::string old_path;
  std::string new_path;
  // The chunk is built in place, lines joined by line feeds, so that each
  // file's text is copied once from the input and then moved into the map.
  std::string chunk;
  bool chunk_has_lines = false;

  auto flush = [&] {
    if (!chunk_has_lines) return;
    bool want_old =
        !old_path.empty() && old_path != new_path && !files.contains(old_path);
    if (!new_path.empty()) {
      if (want_old) files.emplace(old_path, chunk);
      files.insert_or_assign(new_path, std::move(chunk));
    } else if (want_old) {
      files.emplace(old_path, std::move(chunk));
    }
    chunk.clear();
    chunk_has_lines = false;
  };

  const char* data = rawDiff.data();
  const size_t size = rawDiff.size();
  size_t pos = 0;
  while (pos < size) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    size_t end = nl ? static_cast<const char*>(nl) - data : size;
    // The line and its line feed must fit the reader's largest buffer; an
    // unterminated last line needs the same room. A longer line ends the
    // reading as if the text stopped before it.
    if (end - pos + 1 > kMaxDiffLineBytes) break;
    std::string_view line(data + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.starts_with(kHeaderPrefix)) {
      flush();
      auto [o, n] = parseDiffGitHeader(line);
      old_path = std::move(o);
      new_path = std::move(n);
    }
    if (chunk_has_lines) chunk.push_back('\n');
    chunk.append(line);
    chunk_has_lines = true;
  }
  flush();
  return files;
}

}  // namespace forgejo
