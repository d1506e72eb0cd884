#include "scope/glob.h"

#include <re2/re2.h>

namespace scope {
namespace {

// One character outside any class, as a literal.
void AppendLiteral(std::string& out, char c) {
  out += RE2::QuoteMeta(std::string_view(&c, 1));
}

// The class starting at p[i] == '[' as RE2 text, advancing `i` past it; no
// class (a "[" without its "]") leaves `i` alone and returns false.
bool AppendClass(std::string_view p, size_t& i, std::string& out) {
  size_t j = i + 1;
  bool negated = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negated = true;
    ++j;
  }
  // A "]" right at the start belongs to the class.
  size_t close = p.find(']', j < p.size() && p[j] == ']' ? j + 1 : j);
  if (close == std::string_view::npos) return false;
  // A negated class never matches the separator, as "*" does not.
  out += negated ? "[^/" : "[";
  for (size_t k = j; k < close; ++k) {
    const char c = p[k];
    if (c == '\\' || c == '[' || c == ']' || c == '^') out += '\\';
    out += c;
  }
  out += ']';
  i = close + 1;
  return true;
}

}  // namespace

std::string GlobToRegexp(std::string_view p) {
  bool anchored = false;
  if (p.starts_with('/')) {
    anchored = true;
    p.remove_prefix(1);
  }
  bool folder = false;
  if (p.ends_with('/')) {
    folder = true;
    p.remove_suffix(1);
  }
  std::string out;
  if (!anchored && p.find('/') == std::string_view::npos) out = "(?:.*/)?";
  for (size_t i = 0; i < p.size();) {
    const bool segment_start = i == 0 || p[i - 1] == '/';
    if (segment_start && p.substr(i).starts_with("**") &&
        (i + 2 == p.size() || p[i + 2] == '/')) {
      if (i + 2 == p.size()) {
        out += ".*";
        i += 2;
      } else {
        out += "(?:.*/)?";
        i += 3;
      }
      continue;
    }
    const char c = p[i];
    if (c == '*') {
      out += "[^/]*";
      while (i < p.size() && p[i] == '*') ++i;
      continue;
    }
    if (c == '?') {
      out += "[^/]";
    } else if (c == '[' && AppendClass(p, i, out)) {
      continue;
    } else if (c == '\\' && i + 1 < p.size()) {
      AppendLiteral(out, p[++i]);
    } else {
      AppendLiteral(out, c);
    }
    ++i;
  }
  if (folder) out += "/.*";
  return out;
}

base::Result<Glob> Glob::Compile(std::string_view pattern) {
  if (pattern.empty() || pattern == "/") return base::Fail("empty pattern");
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_dot_nl(true);
  auto re = std::make_shared<const RE2>(GlobToRegexp(pattern), opts);
  if (!re->ok()) {
    // Cannot happen for the text GlobToRegexp writes; kept as an error all
    // the same rather than a matcher that never matches.
    return base::Fail(re->error());
  }
  return Glob(std::string(pattern), std::move(re));
}

bool Glob::Matches(std::string_view path) const {
  return RE2::FullMatch(path, *re_);
}

}  // namespace scope
