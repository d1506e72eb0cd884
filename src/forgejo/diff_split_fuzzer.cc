// libFuzzer target: any bytes as a pull request's raw diff. Splitting must
// never crash, every text must be a file's own part, and every part must be
// safe to parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diff/parser.h"
#include "forgejo/diff_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t total = 0;
  for (const auto& [path, chunk] : forgejo::splitRawDiffByFile(text)) {
    if (path.empty() || !chunk.starts_with("diff --git a/")) std::abort();
    total += chunk.size();
    (void)diff::ParseUnifiedDiff(path, chunk);
  }
  // Each text is a copy of part of the input; renames add at most one more.
  if (total > 2 * size) std::abort();
  return 0;
}
