// Stopping a run from outside: SIGINT and SIGTERM end the run's root
// context, so that the review (and the agent with it) or the posting stops
// where it is and the program can still report and exit in order. The
// handler only writes the signal's number into a pipe; a watcher thread
// reads it and cancels. A second signal ends the process at once.
// Construct one on the main thread; `received` may be called from any
// thread.
#ifndef ORVIK_CMD_STOP_SIGNALS_H_
#define ORVIK_CMD_STOP_SIGNALS_H_

#include <atomic>
#include <thread>

#include "base/context.h"

namespace cmd {

class StopSignals {
 public:
  // Installs the handlers; `root` is cancelled at the first signal.
  explicit StopSignals(base::Context root);
  // Restores the default handling and stops the watcher.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that stopped the run, 0 while none arrived.
  int received() const { return received_.load(); }

 private:
  void Watch();

  base::Context root_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<int> received_{0};
  std::jthread watcher_;
};

// The exit status of a run stopped by `signal`: 128 + its number (130 for
// SIGINT, 143 for SIGTERM), as shells report it.
inline int StoppedExitStatus(int signal) { return 128 + signal; }

}  // namespace cmd

#endif  // ORVIK_CMD_STOP_SIGNALS_H_
