/*
 * Tests NextLinkTarget on Link values with several entries or one, mixed case, several relations
 * and malformed input. It then tests the query helpers and the TooManyPages text.
 */
#include "scm/paging.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace scm {
namespace {

TEST(PagingTest, NextLinkTarget) {
  struct Case {
    std::string link;
    std::optional<std::string> want;
  };
  // The "title" case shows that only the rel parameter counts, and the "prefetch next" case shows
  // that any one of several relation types can match.
  const Case cases[] = {
      // GitLab's documented offset answer: prev, next, first, last.
      {"<https://gitlab.example.com/api/v4/projects/8/issues/8/"
       "notes?page=1&per_page=3>; rel=\"prev\", "
       "<https://gitlab.example.com/api/v4/projects/8/issues/8/"
       "notes?page=3&per_page=3>; rel=\"next\", "
       "<https://gitlab.example.com/api/v4/projects/8/issues/8/"
       "notes?page=1&per_page=3>; rel=\"first\"",
       "https://gitlab.example.com/api/v4/projects/8/issues/8/"
       "notes?page=3&per_page=3"},
      // Keyset: one entry; a URI may hold commas and semicolons.
      {"<https://h/api/v4/projects?a=1,2;b&cursor=x>; REL=Next",
       "https://h/api/v4/projects?a=1,2;b&cursor=x"},
      {"<https://h/x?page=2>; title=\"next\"; rel=\"last\"", std::nullopt},
      {"<https://h/x?page=2>; rel=\"prefetch next\"", "https://h/x?page=2"},
      {"", std::nullopt},
      {"<unterminated; rel=\"next\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextLinkTarget(c.link), c.want) << c.link;
  }
}

TEST(PagingTest, QueriesAndPages) {
  EXPECT_EQ(QueryOf("https://h/a?x=1&y=2#f"), "x=1&y=2");
  EXPECT_EQ(QueryOf("https://h/a"), "");
  EXPECT_EQ(WithQuery("https://h/a/b?old=1", "page=3&per_page=3"),
            "https://h/a/b?page=3&per_page=3");
  EXPECT_EQ(WithPage("https://h/d?per_page=100", 2),
            "https://h/d?per_page=100&page=2");
  // An existing page pair is moved to the end of the query rather than replaced in place.
  EXPECT_EQ(WithPage("https://h/d?page=2&per_page=100&sort=asc", 3),
            "https://h/d?per_page=100&sort=asc&page=3");
  EXPECT_EQ(WithPage("https://h/d", 2), "https://h/d?page=2");
  EXPECT_EQ(
      TooManyPages("https://h/d?per_page=100").message(),
      "listing did not end after 200 pages: GET https://h/d?per_page=100");
}

}  // namespace
}  // namespace scm
