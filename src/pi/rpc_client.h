// RPCClient owns one child process of the Pi coding agent (a Subprocess in a
// process group of its own): it starts the child, writes prompt messages to
// its standard input as JSON lines and hands its standard-output lines to one
// reading caller. The methods may be called from any thread, but the lines
// are meant for one reader at a time; the subprocess's workers run beside
// the caller while a child is running.
#ifndef ORVIK_PI_RPC_CLIENT_H_
#define ORVIK_PI_RPC_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pi/agent.h"
#include "pi/subprocess.h"
#include "pi/tool_events.h"

namespace pi {

// Settings of one agent child process.
struct Config {
  // A name without a slash is looked up along PATH. Default "pi".
  std::string BinaryPath;
  // Arguments after the program name. Default: the five RPC-mode flags.
  std::vector<std::string> Args;
  // When set, the file's whole content is passed as "--system-prompt" TEXT.
  std::string SystemPromptPath;
  // How long Stop waits after SIGTERM before SIGKILL. Default 3 seconds.
  std::chrono::nanoseconds StopTimeout{0};
  // When present, the child's complete environment ("NAME=value"; a later
  // duplicate name wins); when absent, the child inherits ours.
  std::optional<std::vector<std::string>> Env;
  // Texts (tokens) replaced by "[REDACTED]" wherever the child's standard
  // error is passed on or quoted.
  std::vector<std::string> Redact;
  // The longest output line accepted; zero means 64 MiB. A longer line fails
  // the wait of its turn (ErrLineTooLong) instead of being gathered.
  size_t MaxLineBytes = 0;
};

// The compact JSON line for `msg` without the trailing newline, keys in the
// order id, type, message, streamingBehavior, images. Invalid UTF-8 becomes
// U+FFFD.
base::Result<std::string> EncodePromptMessage(const PromptMessage& msg);

class RPCClient : public Agent {
 public:
  // A stopped client owning a copy of `cfg` with defaults applied.
  explicit RPCClient(Config cfg);
  // Stops a still-running child (without a deadline) so nothing outlives the
  // client.
  ~RPCClient() override;
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // The settings with defaults applied.
  const Config& config() const { return cfg_; }

  // Launches the child. A second Start while started does nothing. The child
  // is killed if `ctx` ends while it runs.
  base::Status Start(const base::Context& ctx) override;
  // Writes `msg` as one JSON line.
  base::Status Send(const base::Context& ctx, PromptMessage msg) override;
  // The next output line (CR/LF stripped, never empty), or the context's
  // error. Once the child's output has ended: ErrPiCrashed, on this call and
  // every later one. The agent's streaming updates (message_update lines
  // other than a tool call's end) are never copied: each reads as
  // {"type":"message_update"}.
  base::Result<std::string> ReadNextLine(const base::Context& ctx);
  // Closes stdin, sends SIGTERM to the child's group, waits up to
  // StopTimeout, then SIGKILL. Returns success unless `ctx` ends first (the
  // group is then killed).
  base::Status Stop(const base::Context& ctx) override;

  // Reads one turn (through its "agent_end") and merges every accepted
  // pr_report_phase_result call. `logFunc` gets a progress line every
  // `interval` (20 s when zero or less) from another thread.
  base::Result<PhaseResult> WaitForPhaseResultWithProgress(
      const base::Context& ctx, std::chrono::nanoseconds interval,
      LogFunc logFunc) override;
  // Reads and discards one turn, through its "agent_end".
  base::Status DrainUntilAgentEnd(const base::Context& ctx) override;
  // How the last child ended and what it last wrote to its standard error.
  AgentExit Exit() const override;

 private:
  // Reads one output item, first returning anything pushed back by a turn's
  // end check. Gives up (returning nullopt) at `until` when set.
  std::optional<base::Result<OutputItem>> NextItem(
      const base::Context& ctx,
      std::optional<std::chrono::steady_clock::time_point> until);
  // Decides whether an "agent_end" line ends the turn, looking ahead for a
  // retry of a failed attempt. Errors only when `ctx` ends.
  base::Result<bool> TurnEnded(const base::Context& ctx);
  // Hands a handled line's buffer back to the reader for reuse.
  void RecycleLine(std::string&& line);
  // Returns to the stopped state unless `child` is no longer ours.
  void reset(const std::shared_ptr<Subprocess>& child);

  Config cfg_;
  mutable std::mutex mu_;
  std::shared_ptr<Subprocess> child_;  // null while stopped
  bool started_ = false;
  // The latest child, kept after Stop for Exit().
  std::shared_ptr<Subprocess> last_child_;
  // Set when Stop began before the child had exited on its own.
  bool stopped_running_ = false;

  // Looked-ahead item handed out before the queue; reader side only.
  std::mutex pushback_mu_;
  std::optional<base::Result<OutputItem>> pushback_;
};

// The constructor in function form.
std::unique_ptr<RPCClient> NewRPCClient(Config cfg);

}  // namespace pi

#endif  // ORVIK_PI_RPC_CLIENT_H_
