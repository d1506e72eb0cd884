/*
 * Wraps another agent so that every prompt text passes through the scanner's Redact before it is
 * forwarded. Every other call goes to the wrapped agent unchanged.
 */
#include "review/redacting_agent.h"

#include <utility>

namespace review {

RedactingAgent::RedactingAgent(std::unique_ptr<pi::Agent> inner,
                               std::shared_ptr<const secrets::Scanner> scanner)
    : inner_(std::move(inner)), scanner_(std::move(scanner)) {}

base::Status RedactingAgent::Start(const base::Context& ctx) {
  return inner_->Start(ctx);
}

base::Status RedactingAgent::Send(const base::Context& ctx,
                                  pi::PromptMessage msg) {
  // Only Message is rewritten; the other fields of the prompt are forwarded as given.
  msg.Message = scanner_->Redact(msg.Message);
  return inner_->Send(ctx, std::move(msg));
}

base::Result<pi::PhaseResult> RedactingAgent::WaitForPhaseResultWithProgress(
    const base::Context& ctx, std::chrono::nanoseconds interval,
    pi::LogFunc logFunc) {
  return inner_->WaitForPhaseResultWithProgress(ctx, interval,
                                                std::move(logFunc));
}

base::Status RedactingAgent::DrainUntilAgentEnd(const base::Context& ctx) {
  return inner_->DrainUntilAgentEnd(ctx);
}

base::Status RedactingAgent::Stop(const base::Context& ctx) {
  return inner_->Stop(ctx);
}

pi::AgentExit RedactingAgent::Exit() const { return inner_->Exit(); }

pi::AgentFactory WithRedaction(
    pi::AgentFactory agents, std::shared_ptr<const secrets::Scanner> scanner) {
  // Each call of the returned factory makes one inner agent through `agents` and wraps it. All
  // wrapped agents share the one scanner.
  return [agents = std::move(agents),
          scanner = std::move(scanner)]() -> std::unique_ptr<pi::Agent> {
    return std::make_unique<RedactingAgent>(agents(), scanner);
  };
}

}  // namespace review
