// Runs the built orvik-review-agent (or any program) as a child process for
// end-to-end tests: a given argument list, a complete environment and a
// working directory, with standard output and standard error captured and the
// exit status reported. Also scratch directories that clean up after
// themselves. Each call is self-contained; use from one thread per child.
#ifndef ORVIK_TESTS_E2E_HARNESS_H_
#define ORVIK_TESTS_E2E_HARNESS_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The binary under test, as the build placed it.
const std::string& AgentBinary();

struct Invocation {
  // Arguments after the program name.
  std::vector<std::string> args;
  // The child's complete environment ("NAME=value"); nothing is inherited.
  std::vector<std::string> env;
  // Working directory; empty keeps ours.
  std::string cwd;
  // What the child sees as argv[0]; empty means the program path.
  std::string argv0;
  // Killed (SIGKILL) when it runs longer; the result says so.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

struct Outcome {
  int exit_code = -1;   // -1 when killed by a signal
  int term_signal = 0;  // the signal that ended it, if any
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error

  // Standard error split into lines (without the line feeds).
  std::vector<std::string> ErrLines() const;
  // The messages of the "[orvik] HH:MM:SS " progress lines, in order; other
  // lines are left out.
  std::vector<std::string> LogMessages() const;
  // Lines of standard error that are not progress lines.
  std::vector<std::string> PlainErrLines() const;
};

// Starts `program` (a path) and waits for it. Fails the test run (aborts)
// only when the process cannot be started at all.
Outcome RunBinary(const std::string& program, const Invocation& inv);

// A minimal environment for the agent: PATH, HOME and LANG=C.UTF-8, so
// nothing from the developer's shell (a real SCM_TOKEN, say) leaks in, and a
// 10 ms pause between requests instead of one second.
std::vector<std::string> BaseEnv();

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to path()/name (creating parent directories) and returns
  // the full path.
  std::string WriteFile(std::string_view name, std::string_view content) const;
  // Creates path()/name as a directory and returns the full path.
  std::string MakeDir(std::string_view name) const;
  // The content of path()/name, or empty when it cannot be read.
  std::string ReadFile(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace e2e

#endif  // ORVIK_TESTS_E2E_HARNESS_H_
