// Subprocess: one child process in a process group of its own, with pipes to
// its standard input, output and error. Its output is read by a worker and
// handed out line by line (at most 64 lines wait: a slow reader holds the
// child back); its standard error is passed on to ours whole line by whole
// line, and the last lines are kept for error messages. Signals go to the
// whole group, so whatever the child starts (the real program behind a shell
// wrapper, say) ends with it; once the child itself has exited, the rest of
// its group is killed.
//
// Thread safety: every method may be called from any thread. Writes are kept
// whole and in order; lines are meant for one reader at a time. How the
// output ended and how the child exited stay set once known, so every read
// after the end fails at once.
#ifndef ORVIK_PI_SUBPROCESS_H_
#define ORVIK_PI_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pi/errors.h"

namespace pi {

struct SpawnOptions {
  // A name without a slash is looked up along PATH.
  std::string program;
  // Arguments after the program name.
  std::vector<std::string> args;
  // When present, the child's complete environment ("NAME=value"; the later
  // of two entries with one name wins); when absent, it inherits ours.
  std::optional<std::vector<std::string>> env;
  // Texts replaced by "[REDACTED]" in the child's standard error, both where
  // it is passed on and in the kept tail. Texts under 4 bytes are ignored.
  std::vector<std::string> redact;
  // The longest output line kept (CR/LF excluded); zero means the default
  // of 64 MiB. A longer line is dropped as it arrives and read as an
  // ErrLineTooLong error in its place.
  size_t max_line_bytes = 0;
  // Streaming updates of the agent's answer (message_update lines other than
  // the end of a tool call, recognised by their first bytes) are counted
  // instead of kept: they are most of the stream, and only their type
  // matters to a reader.
  bool skip_updates = false;
};

// One item of the child's output: a whole line, or a run of lines that were
// counted but not kept.
struct OutputItem {
  std::string line;    // without its CR/LF ending; empty when skipped > 0
  size_t skipped = 0;  // streaming-update lines passed over, in a row
};

inline constexpr size_t kDefaultMaxLineBytes = size_t{64} << 20;

class Subprocess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the child in a new process group. When `life` ends while the
  // child runs, the whole group is killed. Fails with "open stdout pipe: ",
  // "open stdin pipe: ", "open stderr pipe: " or "start pi process: " and
  // the cause ("exec: \"prog\": No such file or directory").
  static base::Result<std::unique_ptr<Subprocess>> Spawn(
      const SpawnOptions& opts, const base::Context& life);

  // Kills the group if the child still runs and joins every worker.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const;

  // Writes `payload` whole to the child's standard input. Gives up waiting
  // when `ctx` ends (the write may still complete in the background).
  // Fails with "write |1: ..." (EPIPE once the child is gone, "file already
  // closed" after CloseStdin).
  base::Status Write(const base::Context& ctx, std::string payload);

  // The next output item, or in place of a line over the limit an error that
  // Is(ErrLineTooLong). Once the output has ended: pi::ErrPiCrashed (or
  // "read rpc stream: ..."), on this call and on every later one. nullopt
  // when `until` passes first; the context's error when `ctx` ends first.
  std::optional<base::Result<OutputItem>> Read(
      const base::Context& ctx, std::optional<Clock::time_point> until);
  // Hands a handled line's buffer back for the reader to fill again.
  void Recycle(std::string&& line);

  // True once the child is on its way out without being asked: its output
  // has ended, its input was closed, or it was killed because its `life`
  // context ended.
  bool Ending() const;

  // Ends the child's standard input (pending writes fail).
  void CloseStdin();
  // Signals the whole group; does nothing once the child has been reaped.
  void Signal(int sig);
  // Waits until the child has exited; false when `until` passes or `ctx`
  // ends first.
  bool WaitExit(const base::Context& ctx, Clock::time_point until);
  // Success or the exit error ("exit status 1", "signal: KILL") once the
  // child has exited; nothing before.
  std::optional<base::Status> ExitResult() const;
  // The last lines the child wrote to its standard error (at most about
  // 2 KB, redacted), an unfinished last line included.
  std::string StderrTail() const;

  // Kills the group (if still running) and waits for the workers to end.
  // Lines already queued stay readable.
  void Reclaim();

 private:
  struct State;
  explicit Subprocess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace pi

#endif  // ORVIK_PI_SUBPROCESS_H_
