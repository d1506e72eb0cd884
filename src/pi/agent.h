// Agent: what the review engine asks of the coding agent, one prompt at a
// time: start, send a prompt, wait for the phase result of its turn (with
// progress lines), drain a turn whose answer is not wanted, stop. The Pi RPC
// client implements it on a child process; tests use an in-process fake.
//
// Thread safety: an agent is driven from one thread at a time; the progress
// function of a wait is called from another thread while the wait runs.
#ifndef ORVIK_PI_AGENT_H_
#define ORVIK_PI_AGENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pi/errors.h"
#include "pi/tool_events.h"

namespace pi {

struct ImageInput {
  std::string Type;      // "type"
  std::string Data;      // "data"
  std::string MimeType;  // "mimeType"
};

// One line written to the agent. Empty ID, StreamingBehavior and Images are
// left out of the JSON; Type defaults to "prompt" when sent.
struct PromptMessage {
  std::string ID;
  std::string Type;
  std::string Message;
  std::string StreamingBehavior;
  std::vector<ImageInput> Images;
};

// Progress callback of a wait; called from the wait's progress worker.
using LogFunc = std::function<void(const std::string&)>;

// How an agent ended, for the message of a review that got nothing from it.
struct AgentExit {
  // "exit status 1", "signal: KILL" when the agent exited before it was
  // asked to stop; empty while it runs and when it ended because it was
  // stopped.
  std::string status;
  // The last lines it wrote to its standard error (at most about 2 KB),
  // secrets redacted; empty when it wrote none.
  std::string stderr_tail;
};

class Agent {
 public:
  virtual ~Agent() = default;

  // Launches the agent; it does not outlive `ctx`.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Hands the agent one prompt.
  virtual base::Status Send(const base::Context& ctx, PromptMessage msg) = 0;
  // Reads one turn through its end and merges every phase result reported
  // in it. `logFunc` gets a progress line every `interval` (20 s when zero or
  // less). Once the agent has died, every wait fails at once with
  // ErrPiCrashed.
  virtual base::Result<PhaseResult> WaitForPhaseResultWithProgress(
      const base::Context& ctx, std::chrono::nanoseconds interval,
      LogFunc logFunc) = 0;
  // Reads and discards one turn, through its end.
  virtual base::Status DrainUntilAgentEnd(const base::Context& ctx) = 0;
  // Ends the agent (and everything it started). Success unless `ctx` ends
  // first.
  virtual base::Status Stop(const base::Context& ctx) = 0;
  // How the agent ended; meaningful after Stop.
  virtual AgentExit Exit() const = 0;
};

// Makes a fresh, stopped agent; the engine makes one per agent it runs.
using AgentFactory = std::function<std::unique_ptr<Agent>()>;

}  // namespace pi

#endif  // ORVIK_PI_AGENT_H_
