// The shared progress logger: "[orvik] HH:MM:SS message" lines on standard
// error, no date, no level. Safe to call from several threads; each line is
// written whole.
#ifndef ORVIK_BASE_LOG_H_
#define ORVIK_BASE_LOG_H_

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Writes one progress line (a trailing newline in `message` is dropped;
// control characters are shown as escapes, see TerminalSafe).
void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// While alive, progress lines are collected here (message text only, without
// prefix and time) instead of going to standard error. For tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base

#endif  // ORVIK_BASE_LOG_H_
