// An in-process stand-in for the coding agent, for tests of the review
// engine: no child process, no event lines. Each prompt is answered by a
// function the test gives, with a turn: the phase results reported in it and
// how it ends (normally, by the agent dying, or by the agent stalling until
// the wait's context ends). Every agent made by one FakeAgents shares the
// answer function and the record of prompts; all of it is thread-safe, so
// several agents may run at once.
#ifndef ORVIK_TESTS_FAKES_FAKE_AGENT_INPROCESS_H_
#define ORVIK_TESTS_FAKES_FAKE_AGENT_INPROCESS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pi/agent.h"

namespace fakes {

struct AgentTurn {
  enum class End {
    kAgentEnd,  // the turn ends; the wait merges `reports` (none: an error)
    kExit,      // the agent dies before the turn ends
    kStall,     // the agent goes quiet until the wait's context ends
  };
  // One tool call each, in order.
  std::vector<pi::PhaseResult> reports;
  End end = End::kAgentEnd;
  // The last event of the turn, as progress lines name it ("tool: grep");
  // empty for none.
  std::string last_event;
  // How long the turn takes before it ends (the wait's context still
  // counts).
  std::chrono::milliseconds delay{0};
  // For kExit: how the agent ended and what it wrote to standard error.
  std::string exit_status = "exit status 1";
  std::string stderr_text;
};

// A turn that reports one phase result with `findings`.
AgentTurn Reported(const std::string& phase,
                   std::vector<pi::Finding> findings = {});

class FakeAgents {
 public:
  // Answers one prompt of one agent. `agent` counts the agents made so far,
  // from 0.
  using Answer = std::function<AgentTurn(int agent, const pi::PromptMessage&)>;

  explicit FakeAgents(Answer answer);
  // Answers the prompts with `turns` in order, whichever agent asks; once
  // they are used up, every turn ends without a report.
  explicit FakeAgents(std::vector<AgentTurn> turns);
  ~FakeAgents();

  // Makes agents that answer through this object, which must outlive them.
  pi::AgentFactory Factory();

  // Start fails with `err` from now on.
  void FailStart(base::Error err);

  // The messages of all prompts received, in order of arrival.
  std::vector<std::string> Prompts() const;
  int Started() const;
  // Agents started and not yet stopped.
  int Running() const;

 private:
  class Agent;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace fakes

#endif  // ORVIK_TESTS_FAKES_FAKE_AGENT_INPROCESS_H_
