// Cutting a pull request's whole raw diff (`git diff -p`) into one text per
// file. Pure functions; thread-safe.
#ifndef ORVIK_FORGEJO_DIFF_SPLIT_H_
#define ORVIK_FORGEJO_DIFF_SPLIT_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace forgejo {

// The longest line (with its line feed) the splitter reads; at a longer line
// splitting stops as if the text ended before it.
inline constexpr size_t kMaxDiffLineBytes = 10 * 1024 * 1024;

// Path -> that file's text: its "diff --git a/" line, its header lines and
// hunks, joined by line feeds without a final one and without carriage
// returns. A renamed file is also found under its old path unless another
// file already holds it; a later chunk for the same new path wins. Text
// before the first header is dropped. Quoted headers are not recognised and
// stay in the previous file's text.
std::map<std::string, std::string> splitRawDiffByFile(std::string_view rawDiff);

// Old and new path of a "diff --git a/X b/Y" line, cut at the first " b/" and
// trimmed; two empty paths for any other line.
std::pair<std::string, std::string> parseDiffGitHeader(std::string_view line);

}  // namespace forgejo

#endif  // ORVIK_FORGEJO_DIFF_SPLIT_H_
