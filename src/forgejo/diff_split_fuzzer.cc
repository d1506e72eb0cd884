// libFuzzer target: any bytes as a pull request's raw diff. Splitting must
// never crash, every section must be a file's own part, matching must find
// a section by each of its paths, and every section must be safe to parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diff/parser.h"
#include "forgejo/diff_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<forgejo::DiffSection> sections = forgejo::SplitRawDiff(text);
  size_t total = 0;
  std::vector<forgejo::ListedFile> listed;
  for (const forgejo::DiffSection& s : sections) {
    if (!s.text.starts_with("diff --git ")) std::abort();
    total += s.text.size();
    for (const forgejo::DiffPaths& p : s.paths) {
      listed.push_back({p.new_path, p.old_path});
    }
    (void)diff::ParseUnifiedDiff("f", s.text);
  }
  // Each text is a copy of part of the input.
  if (total > size) std::abort();
  for (const auto& m : forgejo::MatchSections(sections, listed)) {
    if (!m || *m >= sections.size()) std::abort();
  }
  return 0;
}
