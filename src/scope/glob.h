// Path globs as teams write them in ignore files: "*" and "?" stay within one
// path segment, "**" spans segments ("**/" also matches no segment at all),
// "[...]" is a character class ("[!...]" negated), "\" quotes the next
// character. A pattern without a slash matches the last segments at any
// depth ("*.min.js", "go.sum"); one with a slash inside is anchored at the
// repository root ("docs/api/**"), as is one starting with "/"; a trailing
// "/" names a folder and matches everything below it ("vendor/").
//
// A Glob is immutable after Compile; Matches may run on several threads.
#ifndef ORVIK_SCOPE_GLOB_H_
#define ORVIK_SCOPE_GLOB_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace scope {

class Glob {
 public:
  // Fails on an empty pattern ("empty pattern").
  static base::Result<Glob> Compile(std::string_view pattern);

  // Whether the whole of `path` (slash-separated, no leading slash) matches.
  bool Matches(std::string_view path) const;
  const std::string& pattern() const { return pattern_; }

 private:
  Glob(std::string pattern, std::shared_ptr<const re2::RE2> re)
      : pattern_(std::move(pattern)), re_(std::move(re)) {}

  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;
};

// The regular expression (RE2 syntax, to be matched in full) that `pattern`
// stands for. Exposed for tests.
std::string GlobToRegexp(std::string_view pattern);

}  // namespace scope

#endif  // ORVIK_SCOPE_GLOB_H_
