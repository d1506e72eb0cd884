#include "cmd/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/log.h"

namespace cmd {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The pipe's write end for the handler; one watcher per process.
std::atomic<int> g_write_fd{-1};

extern "C" void OnStopSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  const int fd = g_write_fd.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

void SetHandler(int signal, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Calls in progress elsewhere go on; the context is what stops them.
  sa.sa_flags = SA_RESTART;
  (void)::sigaction(signal, &sa, nullptr);
}

}  // namespace

StopSignals::StopSignals(base::Context root) : root_(std::move(root)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    base::Logf("Warning: cannot watch for SIGINT/SIGTERM: pipe: {}",
               std::strerror(errno));
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  g_write_fd.store(write_fd_);
  watcher_ = std::jthread([this] { Watch(); });
  for (int s : kSignals) SetHandler(s, OnStopSignal);
}

StopSignals::~StopSignals() {
  if (read_fd_ < 0) return;
  for (int s : kSignals) SetHandler(s, SIG_DFL);
  g_write_fd.store(-1);
  // A zero byte is no signal: it tells the watcher to finish.
  const unsigned char stop = 0;
  (void)!::write(write_fd_, &stop, 1);
  if (watcher_.joinable()) watcher_.join();
  ::close(read_fd_);
  ::close(write_fd_);
}

void StopSignals::Watch() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;
    const int signal = byte;
    int expected = 0;
    if (!received_.compare_exchange_strong(expected, signal)) {
      // Asked twice: do not wait for the orderly stop.
      ::_exit(StoppedExitStatus(signal));
    }
    base::Logf("Received SIG{}: stopping (nothing further is posted)",
               sigabbrev_np(signal));
    root_.Cancel();
  }
}

}  // namespace cmd
