// An agent that sends every prompt through a secret scanner first: the agent
// it wraps receives "[REDACTED SECRET]" wherever the scanner finds a secret,
// so that no credential in a change leaves for the language model. Thread
// safety as pi::Agent; the scanner is shared read-only.
#ifndef ORVIK_REVIEW_REDACTING_AGENT_H_
#define ORVIK_REVIEW_REDACTING_AGENT_H_

#include <memory>

#include "pi/agent.h"
#include "secrets/scanner.h"

namespace review {

class RedactingAgent : public pi::Agent {
 public:
  RedactingAgent(std::unique_ptr<pi::Agent> inner,
                 std::shared_ptr<const secrets::Scanner> scanner);

  base::Status Start(const base::Context& ctx) override;
  base::Status Send(const base::Context& ctx, pi::PromptMessage msg) override;
  base::Result<pi::PhaseResult> WaitForPhaseResultWithProgress(
      const base::Context& ctx, std::chrono::nanoseconds interval,
      pi::LogFunc logFunc) override;
  base::Status DrainUntilAgentEnd(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  pi::AgentExit Exit() const override;

 private:
  std::unique_ptr<pi::Agent> inner_;
  std::shared_ptr<const secrets::Scanner> scanner_;
};

// Makes the agents of `agents`, each wrapped in a RedactingAgent.
pi::AgentFactory WithRedaction(pi::AgentFactory agents,
                               std::shared_ptr<const secrets::Scanner> scanner);

}  // namespace review

#endif  // ORVIK_REVIEW_REDACTING_AGENT_H_
