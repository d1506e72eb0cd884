/*
 * Tests for Error identity through Wrap and Join, typed details found through wrappers, Result
 * with the early-return macros, and ErrnoText.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

struct HttpDetail {
  int status;
};

const Error kSentinel("sentinel");

TEST(ErrorTest, WrapKeepsIdentityThroughLayers) {
  Error inner = Error::Wrap("read config file", kSentinel);
  Error outer = Error::Wrap("load config", inner);
  EXPECT_EQ(outer.message(), "load config: read config file: sentinel");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(Error("sentinel")));  // same text, other identity
  EXPECT_FALSE(kSentinel.Is(outer));
}

TEST(ErrorTest, DetailFoundThroughWrappers) {
  Error api = Error::WithDetail("GitLab GET x returned 404", HttpDetail{404});
  // Two wrappers deep; As still finds the detail because FindDetail searches every cause.
  Error wrapped = Error::Wrap("bootstrap", Error::Wrap("get review", api));
  ASSERT_NE(wrapped.As<HttpDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<HttpDetail>()->status, 404);
  EXPECT_EQ(kSentinel.As<HttpDetail>(), nullptr);
}

TEST(ErrorTest, JoinKeepsEachMember) {
  Error a("a is required");
  Error b("b is required");
  Error joined = Error::Join({a, b});
  EXPECT_EQ(joined.message(), "a is required\nb is required");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
  EXPECT_FALSE(joined.Is(kSentinel));
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "nope");
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail("odd");
  return n / 2;
}

// Two halvings through the early-return macros: the first failure is the
// caller's error, unchanged.
Result<int> Quarter(int n) {
  // For 6: half becomes 3, then Half(3) fails with "odd" and that error is returned as it is; for
  // 7 this first line already fails.
  ORVIK_TRY_ASSIGN(int half, Half(n));
  // ORVIK_TRY only checks the result and drops its value.
  ORVIK_TRY(Half(half));
  // Assigns the existing half instead of declaring a new one; for 8 it turns 4 into 2.
  ORVIK_TRY_ASSIGN(half, Half(half));
  return half;
}

TEST(ErrorTest, TryReturnsTheFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(7).error().message(), "odd");
  EXPECT_EQ(Quarter(6).error().message(), "odd");
}

TEST(ErrorTest, ErrnoTextStartsInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  // An unknown errno value still yields some nonempty text.
  EXPECT_FALSE(ErrnoText(-12345).empty());
}

}  // namespace
}  // namespace base
