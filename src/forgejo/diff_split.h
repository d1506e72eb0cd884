// Cutting a pull request's whole raw diff (`git diff -p`) into one section
// per file, and pairing the sections with the pull request's file list by
// exact path. Pure functions; thread-safe.
#ifndef ORVIK_FORGEJO_DIFF_SPLIT_H_
#define ORVIK_FORGEJO_DIFF_SPLIT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace forgejo {

// The longest line (with its line feed) the splitter reads; at a longer line
// splitting stops as if the text ended before it.
inline constexpr size_t kMaxDiffLineBytes = 10 * 1024 * 1024;

struct DiffPaths {
  std::string old_path;
  std::string new_path;
  bool operator==(const DiffPaths&) const = default;
};

// One file's part of a raw diff.
struct DiffSection {
  // Its "diff --git" line, header lines and hunks, joined by line feeds
  // without a final one and without carriage returns.
  std::string text;
  // The paths the section may belong to, without the "a/" and "b/"
  // prefixes and with quoted names unquoted. One pair when git wrote them
  // unambiguously ("rename from/to" or "copy from/to" lines, "---" and
  // "+++" lines, a quoted header, or a header whose two halves are equal);
  // otherwise one pair per way to cut the header line, since a name may hold
  // " b/" itself. Empty when the header cannot be read at all.
  std::vector<DiffPaths> paths;
};

// The sections in the order of the diff. Text before the first
// "diff --git " line is dropped.
std::vector<DiffSection> SplitRawDiff(std::string_view rawDiff);

// A file as the pull request's file list names it: `path` after the change
// and, for a rename, `previous` before it (empty otherwise).
struct ListedFile {
  std::string_view path;
  std::string_view previous;
};

// For each listed file, the index of its section in `sections`, or nothing
// when the diff has none: the first section not yet taken whose new path is
// the file's path (and whose old path is `previous`, when given). A file
// listed twice shares its section.
std::vector<std::optional<size_t>> MatchSections(
    const std::vector<DiffSection>& sections,
    const std::vector<ListedFile>& files);

}  // namespace forgejo

#endif  // ORVIK_FORGEJO_DIFF_SPLIT_H_
