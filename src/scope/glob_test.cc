#include "scope/glob.h"

#include <gtest/gtest.h>

namespace scope {
namespace {

TEST(GlobTest, MatchesLikeIgnoreFiles) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      // No slash: the last segments, at any depth.
      {"*.min.js", "app.min.js", true},
      {"*.min.js", "web/static/app.min.js", true},
      {"*.min.js", "app.min.js.txt", false},
      {"go.sum", "tools/go.sum", true},
      {"go.sum", "go.sum.bak", false},
      // A slash inside anchors at the root; "*" stays in its segment.
      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/sub/a.md", false},
      {"docs/*.md", "x/docs/a.md", false},
      {"/Makefile", "Makefile", true},
      {"/Makefile", "sub/Makefile", false},
      // "**" spans segments; "**/" also matches none.
      {"docs/**", "docs/a/b/c.md", true},
      {"docs/**/*.md", "docs/a.md", true},
      {"docs/**/*.md", "docs/a/b/c.md", true},
      {"**/gen/*.go", "gen/x.go", true},
      {"**/gen/*.go", "a/b/gen/x.go", true},
      {"src/**/test_*.py", "src/test_a.py", true},
      // A trailing slash is a folder, anywhere when nothing else anchors it.
      {"vendor/", "vendor/github.com/x/y.go", true},
      {"vendor/", "pkg/vendor/x.go", true},
      {"vendor/", "vendor.go", false},
      {"vendor/", "vendor", false},
      // "?", classes, escapes, and characters RE2 would read otherwise.
      {"file?.txt", "file1.txt", true},
      {"file?.txt", "file/.txt", false},
      {"[abc].go", "b.go", true},
      {"[!abc].go", "d.go", true},
      {"[!abc].go", "a.go", false},
      {"[a-c]x", "bx", true},
      {"a[", "a[", true},
      {"\\*.go", "*.go", true},
      {"\\*.go", "x.go", false},
      {"a+b(c).go", "a+b(c).go", true},
      {"a.go", "abgo", false},
  };
  for (const Case& c : cases) {
    auto g = Glob::Compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->Matches(c.path), c.match)
        << c.pattern << " vs " << c.path << " as " << GlobToRegexp(c.pattern);
  }
}

TEST(GlobTest, EmptyPatternFails) {
  for (const char* p : {"", "/"}) {
    auto g = Glob::Compile(p);
    ASSERT_FALSE(g) << p;
    EXPECT_EQ(g.error().message(), "empty pattern");
  }
}

}  // namespace
}  // namespace scope
