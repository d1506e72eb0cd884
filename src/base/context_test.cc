/*
 * Tests for Context: a background context that ends only on Cancel, a deadline that cuts a sleep
 * short, a parent's end and its error reaching every descendant, a child's cancel staying local, a
 * deadline already past, and a condition wait woken by cancellation.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEndsUntilCanceled) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  ctx.Cancel();
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(ErrCanceled));
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
}

TEST(ContextTest, DeadlineEndsWithDeadlineError) {
  Context ctx = Context::WithTimeout(Context::Background(), 50ms);
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.SleepFor(5s));
  // The 2s bound only shows that SleepFor returned on the 50ms deadline rather than after the full
  // 5s.
  EXPECT_LT(Context::Clock::now() - start, 2s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.token().stop_requested());
}

TEST(ContextTest, ParentEndReachesChildrenWithItsReason) {
  Context parent = Context::WithTimeout(Context::Background(), 30ms);
  Context child = Context::WithCancel(parent);
  // The grandchild's own hour-long deadline is later than the parent's 30ms, so the parent ends it
  // first, and the reason passed down is ErrDeadlineExceeded rather than ErrCanceled.
  Context grandchild = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.SleepFor(5s));
  EXPECT_TRUE(grandchild.Err()->Is(ErrDeadlineExceeded));
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
}

TEST(ContextTest, ChildCancelLeavesParentAlone) {
  Context parent = Context::Background();
  Context child = Context::WithCancel(parent);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, ExpiredDeadlineEndsAtOnce) {
  Context ctx =
      Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
}

TEST(ContextTest, ConditionWaitWakesOnCancel) {
  Context ctx = Context::Background();
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  std::unique_lock lock(mu);
  // The predicate never holds, so only the canceller's stop request can end the wait, and Wait
  // then returns that false predicate.
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace base
