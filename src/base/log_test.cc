/*
 * Four threads log 50 lines each into a capture, then this thread logs two more; the test checks
 * the count, the escapes and that no line holds a line feed.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(LogTest, CaptureCollectsWholeLinesFromThreads) {
  LogCapture capture;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) Logf("  thread {} line {}", t, i);
      });
    }
  }
  // Only the final line feed is dropped; the carriage return before it is kept and shown as \x0d.
  Log("title \x1b]0;pwned\x07 \r\n");
  Log("last\n");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(lines[200], R"(title \x1b]0;pwned\x07 \x0d)");
  EXPECT_EQ(lines.back(), "last");
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace base
