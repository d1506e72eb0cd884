#include "forgejo/diff_split.h"

#include <cstring>
#include <map>
#include <utility>

namespace forgejo {
namespace {

constexpr std::string_view kHeaderPrefix = "diff --git ";

// A C-style quoted name at the start of `s`, as git writes names holding
// quotes, backslashes or control bytes (and, by default, non-ASCII bytes):
// the name and what follows the closing quote.
std::optional<std::pair<std::string, std::string_view>> ReadQuoted(
    std::string_view s) {
  if (!s.starts_with('"')) return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return std::make_pair(std::move(out), s.substr(i + 1));
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    c = s[i];
    switch (c) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '"':
      case '\\':
        out.push_back(c);
        break;
      default: {
        // Three octal digits.
        if (i + 2 >= s.size()) return std::nullopt;
        int value = 0;
        for (size_t k = i; k < i + 3; ++k) {
          if (s[k] < '0' || s[k] > '7') return std::nullopt;
          value = value * 8 + (s[k] - '0');
        }
        if (value > 255) return std::nullopt;
        out.push_back(static_cast<char>(value));
        i += 2;
      }
    }
  }
  return std::nullopt;
}

// The whole of `s` as one name: quoted, or verbatim.
std::optional<std::string> ReadName(std::string_view s) {
  if (!s.starts_with('"')) return std::string(s);
  auto quoted = ReadQuoted(s);
  if (!quoted || !quoted->second.empty()) return std::nullopt;
  return std::move(quoted->first);
}

// `name` without its side prefix ("a/" or "b/").
std::optional<std::string> WithoutPrefix(std::optional<std::string> name,
                                         std::string_view prefix) {
  if (!name || !name->starts_with(prefix)) return std::nullopt;
  return name->substr(prefix.size());
}

// The ways to read "diff --git <old> <new>" (the part after "diff --git ").
std::vector<DiffPaths> HeaderPaths(std::string_view rest) {
  std::vector<DiffPaths> out;
  if (rest.starts_with('"')) {
    auto old_side = ReadQuoted(rest);
    if (!old_side || !old_side->second.starts_with(' ')) return out;
    auto old_path = WithoutPrefix(std::move(old_side->first), "a/");
    auto new_path = WithoutPrefix(ReadName(old_side->second.substr(1)), "b/");
    if (old_path && new_path) out.push_back({*old_path, *new_path});
    return out;
  }
  if (!rest.starts_with("a/")) return out;
  // An unquoted old name ends at one of its blanks; which one the line alone
  // cannot tell when the name holds " b/" itself.
  for (size_t blank = rest.find(' '); blank != std::string_view::npos;
       blank = rest.find(' ', blank + 1)) {
    std::string_view new_side = rest.substr(blank + 1);
    if (!new_side.starts_with("b/") && !new_side.starts_with("\"b/")) continue;
    auto new_path = WithoutPrefix(ReadName(new_side), "b/");
    if (!new_path) continue;
    out.push_back({std::string(rest.substr(2, blank - 2)), *new_path});
  }
  // Git names both sides alike unless the file was renamed or copied, and
  // then it says so in lines of its own: a cut with equal halves is the one.
  for (DiffPaths& p : out) {
    if (p.old_path == p.new_path) return {std::move(p)};
  }
  return out;
}

// The name on a "---" or "+++" line (after the marker and its blank):
// nothing for /dev/null. Git ends a name holding a blank with a tab.
std::optional<std::string> MarkerName(std::string_view rest,
                                      std::string_view prefix, bool* null) {
  if (rest.ends_with('\t')) rest.remove_suffix(1);
  if (rest == "/dev/null") {
    *null = true;
    return std::nullopt;
  }
  return WithoutPrefix(ReadName(rest), prefix);
}

// Collects what the extended header lines of one section say about its
// paths; they come before the first hunk or binary marker.
class SectionPaths {
 public:
  explicit SectionPaths(std::string_view header_rest)
      : header_(HeaderPaths(header_rest)) {}

  // Reads one line of the section; false once the header lines are over.
  bool Line(std::string_view line) {
    if (line.starts_with("@@") || line.starts_with("Binary files ") ||
        line.starts_with("GIT binary patch")) {
      return false;
    }
    if (auto rest = After(line, "rename from ", "copy from ")) {
      from_ = ReadName(*rest);
    } else if (auto rest = After(line, "rename to ", "copy to ")) {
      to_ = ReadName(*rest);
    } else if (line.starts_with("--- ")) {
      minus_ = MarkerName(line.substr(4), "a/", &minus_null_);
      minus_seen_ = true;
    } else if (line.starts_with("+++ ")) {
      plus_ = MarkerName(line.substr(4), "b/", &plus_null_);
      plus_seen_ = true;
    }
    return true;
  }

  std::vector<DiffPaths> Result() && {
    if (from_ && to_) return {{std::move(*from_), std::move(*to_)}};
    if (minus_seen_ && plus_seen_ && (minus_ || plus_) &&
        (minus_ || minus_null_) && (plus_ || plus_null_)) {
      // An added or deleted file has /dev/null on one side; its one name
      // stands for both.
      std::string old_path = minus_ ? *minus_ : *plus_;
      std::string new_path = plus_ ? *plus_ : *minus_;
      return {{std::move(old_path), std::move(new_path)}};
    }
    return std::move(header_);
  }

 private:
  static std::optional<std::string_view> After(std::string_view line,
                                               std::string_view a,
                                               std::string_view b) {
    if (line.starts_with(a)) return line.substr(a.size());
    if (line.starts_with(b)) return line.substr(b.size());
    return std::nullopt;
  }

  std::vector<DiffPaths> header_;
  std::optional<std::string> from_, to_, minus_, plus_;
  bool minus_seen_ = false, plus_seen_ = false;
  bool minus_null_ = false, plus_null_ = false;
};

}  // namespace

std::vector<DiffSection> SplitRawDiff(std::string_view rawDiff) {
  std::vector<DiffSection> sections;
  const char* data = rawDiff.data();
  const size_t size = rawDiff.size();
  // The current section is the input range [begin, end): its lines are
  // contiguous there, so its text is that range itself unless carriage
  // returns have to go. Each text is then allocated once at its exact size.
  std::optional<SectionPaths> paths;
  bool in_header = false;
  bool has_cr = false;
  size_t begin = 0;
  size_t end = 0;

  auto text_of = [&] {
    std::string_view range(data + begin, end - begin);
    if (!has_cr) return std::string(range);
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
    if (!paths) return;
    sections.push_back(DiffSection{text_of(), std::move(*paths).Result()});
    paths.reset();
  };

  size_t pos = 0;
  while (pos < size) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    size_t line_end = nl ? static_cast<const char*>(nl) - data : size;
    // The line and its line feed must fit the reader's largest buffer; an
    // unterminated last line needs the same room. A longer line ends the
    // reading as if the text stopped before it.
    if (line_end - pos + 1 > kMaxDiffLineBytes) break;
    std::string_view line(data + pos, line_end - pos);
    const size_t line_begin = pos;
    pos = line_end + 1;
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);

    if (line.starts_with(kHeaderPrefix)) {
      flush();
      paths.emplace(line.substr(kHeaderPrefix.size()));
      in_header = true;
      has_cr = false;
      begin = line_begin;
    } else if (!paths) {
      continue;  // before the first section
    } else if (in_header) {
      in_header = paths->Line(line);
    }
    end = line_end;
    has_cr = has_cr || cr;
  }
  flush();
  return sections;
}

std::vector<std::optional<size_t>> MatchSections(
    const std::vector<DiffSection>& sections,
    const std::vector<ListedFile>& files) {
  std::map<std::string_view, std::vector<size_t>> by_new_path;
  for (size_t i = 0; i < sections.size(); ++i) {
    for (const DiffPaths& p : sections[i].paths) {
      std::vector<size_t>& list = by_new_path[p.new_path];
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
  std::vector<bool> taken(sections.size(), false);
  std::vector<std::optional<size_t>> out;
  out.reserve(files.size());
  for (const ListedFile& file : files) {
    std::optional<size_t> free, shared;
    if (auto it = by_new_path.find(file.path); it != by_new_path.end()) {
      for (size_t i : it->second) {
        bool fits = file.previous.empty();
        for (const DiffPaths& p : sections[i].paths) {
          fits =
              fits || (p.new_path == file.path && p.old_path == file.previous);
        }
        if (!fits) continue;
        if (!taken[i]) {
          free = i;
          break;
        }
        if (!shared) shared = i;
      }
    }
    if (free) taken[*free] = true;
    out.push_back(free ? free : shared);
  }
  return out;
}

}  // namespace forgejo
