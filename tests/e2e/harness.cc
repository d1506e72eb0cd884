/*
 * Runs the built agent binary as a child process for the end-to-end tests and splits up what it
 * writes. RunBinary spawns it with stdin on /dev/null and stdout and stderr on pipes, with the
 * caller's argv0, environment and working directory. It drains both pipes until EOF or a deadline,
 * then reaps the child and records the exit code or signal. Outcome then separates stderr into
 * "[orvik] HH:MM:SS " log lines and plain lines. BaseEnv supplies a minimal environment, and
 * TempDir owns a scratch directory that it deletes with its contents.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

// A harness failure is not a test result, so this aborts the whole test process. Callers whose
// error comes back as a return code set errno first, as RunBinary does for posix_spawn.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "e2e harness: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Checks only the shape of the time stamp, not its range, so "99:99:99 " passes. A bare
// 17-character stamp line with an empty message also counts as a log line.
bool IsLogLine(std::string_view line) {
  // "[orvik] HH:MM:SS message"
  constexpr std::string_view kPrefix = "[orvik] ";
  if (!line.starts_with(kPrefix) || line.size() < kPrefix.size() + 9) {
    return false;
  }
  std::string_view t = line.substr(kPrefix.size(), 9);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return digit(t[0]) && digit(t[1]) && t[2] == ':' && digit(t[3]) &&
         digit(t[4]) && t[5] == ':' && digit(t[6]) && digit(t[7]) &&
         t[8] == ' ';
}

}  // namespace

const std::string& AgentBinary() {
  static const std::string path = ORVIK_AGENT_BINARY;
  return path;
}

// getline drops each '\n', so text ending in a newline gives no empty last element.
std::vector<std::string> Outcome::ErrLines() const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Outcome::LogMessages() const {
  std::vector<std::string> msgs;
  for (const std::string& line : ErrLines()) {
    // 17 is the 8-byte "[orvik] " prefix plus the 9-byte stamp. For example, "[orvik] 12:00:00
    // Starting review..." yields "Starting review...".
    if (IsLogLine(line)) msgs.push_back(line.substr(17));
  }
  return msgs;
}

std::vector<std::string> Outcome::PlainErrLines() const {
  std::vector<std::string> lines;
  for (const std::string& line : ErrLines()) {
    if (!IsLogLine(line)) lines.push_back(line);
  }
  return lines;
}

Outcome RunBinary(const std::string& program, const Invocation& inv) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of any other child it spawns.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    Die("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child never reads the test's own stdin.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Closes every other inherited descriptor in the child, including the pipe read ends. The _np
  // calls are glibc extensions.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!inv.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, inv.cwd.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Restores the default SIGPIPE action in the child, in case the test process ignores it.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(inv.argv0.empty() ? program : inv.argv0);
  argv_s.insert(argv_s.end(), inv.args.begin(), inv.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = inv.env;
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the reads below would never see EOF.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    errno = rc;
    Die(program.c_str());
  }

  Outcome result;
  // One deadline covers the whole read loop. On expiry the child gets SIGKILL, unread output is
  // dropped and timed_out is set.
  const auto deadline = std::chrono::steady_clock::now() + inv.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) Die("poll");
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 ||
          (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  // Retries on EINTR. After a timeout this reaps the killed child, which then reports SIGKILL in
  // term_signal.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  // A child that was killed leaves exit_code at Outcome's default.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

std::vector<std::string> BaseEnv() {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  // Fallbacks keep the child runnable when the test runs with PATH or HOME unset.
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  const char* home = std::getenv("HOME");
  env.push_back(std::string("HOME=") + (home ? home : "/tmp"));
  env.push_back("LANG=C.UTF-8");
  // The binary's one-second pause between requests would make every run
  // take seconds; pacing itself is tested in the transport's tests.
  env.push_back("ORVIK_TEST_REQUEST_INTERVAL_MS=10");
  // Sanitizer builds must report through the test, not abort silently.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + v);
    }
  }
  return env;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // Uses TMPDIR only when it is set and non-empty. mkdtemp replaces the XXXXXX in place.
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/orvik-e2e-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may have removed permissions to provoke failures.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteFile(std::string_view name,
                               std::string_view content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  // Creates any subfolders in name. The file is truncated, and write errors are not reported.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p.string();
}

std::string TempDir::MakeDir(std::string_view name) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p);
  return p.string();
}

// A file that cannot be opened reads as an empty string.
std::string TempDir::ReadFile(std::string_view name) const {
  std::ifstream f(std::filesystem::path(path_) / name, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace e2e
