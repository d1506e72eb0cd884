/*
 * Pins both escapers: slashes and reserved bytes percent-encoded, kept sub-delimiters in path
 * segments, space as %20 in paths but + in queries, and UTF-8 encoded per byte.
 */
#include "base/url_escape.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UrlEscapeTest, Segment) {
  EXPECT_EQ(PathEscape("group/sub/project"), "group%2Fsub%2Fproject");
  EXPECT_EQ(PathEscape("a b;c,d?e"), "a%20b%3Bc%2Cd%3Fe");
  EXPECT_EQ(PathEscape("-_.~$&+:=@"), "-_.~$&+:=@");
  EXPECT_EQ(PathEscape("\xc3\xa9"), "%C3%A9");
}

TEST(UrlEscapeTest, Query) {
  EXPECT_EQ(QueryEscape("feature/x y"), "feature%2Fx+y");
  EXPECT_EQ(QueryEscape("a&b=c+d"), "a%26b%3Dc%2Bd");
  EXPECT_EQ(QueryEscape("-_.~"), "-_.~");
}

}  // namespace
}  // namespace base
