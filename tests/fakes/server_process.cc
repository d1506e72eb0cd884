/*
 * Spawns a fake server and holds pipes to its standard input and output. The child gets the read
 * end of one pipe as fd 0 and the write end of the other as fd 1. The parent keeps the opposite
 * ends. Wait reaps the child by polling and sets pid_ to -1, so later Signal, Wait or destructor
 * calls leave the reaped pid alone.
 */
#include "fakes/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace fakes {

ServerProcess::ServerProcess(const std::string& program,
                             std::vector<std::string> args) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's ends out of the child; dup2 onto fds 0 and 1 clears the flag on
  // the copies.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    std::perror("ServerProcess: pipe2");
    std::abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Takes a path; the PATH variable is not searched.
  int err = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                        environ);
  if (err != 0) {
    std::fprintf(stderr, "ServerProcess: cannot start %s: %s\n",
                 program.c_str(), std::strerror(err));
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept out[1] open, reads on stdout_ would never see end of file.
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
}

ServerProcess::~ServerProcess() {
  CloseStdin();
  // Closing stdin first lets a server that watches stdin stop on its own before SIGKILL is needed.
  if (pid_ > 0 && Wait(std::chrono::seconds(3)) < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(stdout_);
}

std::string ServerProcess::FirstLine(std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{stdout_, POLLIN, 0};
    // 50 ms slices keep the deadline checked even when nothing arrives. Single-byte reads leave
    // any later output in the pipe.
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    // A read of 0 means the child closed its stdout, so the result is an empty string.
    if (read(stdout_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return "";
}

int ServerProcess::Port(std::chrono::milliseconds timeout) {
  std::string line = FirstLine(timeout);
  int port = 0;
  auto [end, ec] =
      std::from_chars(line.data(), line.data() + line.size(), port);
  // The whole line must be digits: "8080" gives 8080, while "8080x" or "" gives 0.
  return ec == std::errc() && end == line.data() + line.size() ? port : 0;
}

void ServerProcess::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

void ServerProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by SIGTERM (15) yields 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace fakes
