/*
 * An in-process fake of pi::Agent for tests. FakeAgents owns one Shared block (a mutex, the answer
 * function, an optional start error, the recorded prompts and counters), and every agent built by
 * Factory() holds a shared pointer to it. Each Send passes the agent's index and the prompt to the
 * answer function and queues the AgentTurn it returns. WaitForPhaseResultWithProgress takes those
 * turns in order, waits out each turn's delay while logging progress, and then reports a crash,
 * fails for lack of a report, or returns the merged reports. Start must come before Send or a
 * wait.
 */
#include "fakes/fake_agent_inprocess.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>

namespace fakes {

// Builds a turn that reports one phase result with the given findings; every other AgentTurn field
// keeps its default.
AgentTurn Reported(const std::string& phase,
                   std::vector<pi::Finding> findings) {
  AgentTurn turn;
  pi::PhaseResult result;
  result.Phase = phase;
  result.Findings = std::move(findings);
  turn.reports.push_back(std::move(result));
  return turn;
}

// The mutex guards every field. `made` numbers agents from 0, `started` counts first starts, and
// `running` counts agents that are started and not yet stopped.
struct FakeAgents::Shared {
  mutable std::mutex mu;
  Answer answer;
  std::optional<base::Error> start_error;
  std::vector<std::string> prompts;
  int made = 0;
  int started = 0;
  int running = 0;
};

namespace {

constexpr std::chrono::seconds kDefaultInterval{20};

// Waits until `until` (or for ever) or the end of `ctx`, logging progress
// every `interval` the way the real wait does. False when `ctx` ended.
bool WaitWithProgress(
    const base::Context& ctx,
    std::optional<std::chrono::steady_clock::time_point> until,
    std::chrono::nanoseconds interval, const pi::LogFunc& log,
    const std::string& last_event) {
  // A zero or negative interval falls back to 20 seconds, so the loop never spins with no step.
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultInterval;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    auto wake = until ? std::min(*until, next) : next;
    // The predicate never holds, so this returns only on a wake-up, at the deadline or when ctx
    // ends; the checks below decide which.
    ctx.WaitUntil(cv, lock, wake, [] { return false; });
    if (ctx.Done()) return false;
    auto now = std::chrono::steady_clock::now();
    if (until && now >= *until) return true;
    if (now >= next) {
      if (log) {
        log(last_event.empty()
                ? "    ... still waiting for LLM response"
                : fmt::format("    ... still working (last: {})", last_event));
      }
      // Advancing from the old mark rather than from now keeps logs on a fixed grid: with a 20s
      // interval, a 45s wait logs at 20s and 40s.
      next += interval;
    }
  }
}

}  // namespace

class FakeAgents::Agent : public pi::Agent {
 public:
  Agent(std::shared_ptr<Shared> shared, int index)
      : shared_(std::move(shared)), index_(index) {}
  // Stopping here keeps the running count right even when a test never calls Stop.
  ~Agent() override { (void)Stop(base::Context::Background()); }

  base::Status Start(const base::Context& ctx) override {
    std::lock_guard lock(shared_->mu);
    // The forced start error is checked first, so it fails even an agent that has already started.
    if (shared_->start_error) {
      return base::Fail(
          base::Error::Wrap("start pi process", *shared_->start_error));
    }
    if (auto err = ctx.Err()) {
      return base::Fail(base::Error::Wrap("start pi process", *err));
    }
    // A repeated Start succeeds without counting twice.
    if (started_) return base::Ok();
    started_ = true;
    ++shared_->started;
    ++shared_->running;
    return base::Ok();
  }

  base::Status Send(const base::Context& ctx, pi::PromptMessage msg) override {
    if (!started_) return base::Fail(pi::ErrPiNotStarted);
    if (auto err = ctx.Err()) return base::Fail(*err);
    // After a scripted exit, Send fails the way a write to a closed pipe would.
    if (dead_) {
      return base::Fail(base::Error::Wrap(
          "write prompt message", base::Error("write |1: Broken pipe")));
    }
    std::lock_guard lock(shared_->mu);
    shared_->prompts.push_back(msg.Message);
    // The answer function runs under the shared lock, so calls to it from different agents never
    // overlap.
    turns_.push_back(shared_->answer(index_, msg));
    return base::Ok();
  }

  base::Result<pi::PhaseResult> WaitForPhaseResultWithProgress(
      const base::Context& ctx, std::chrono::nanoseconds interval,
      pi::LogFunc logFunc) override {
    if (!started_) return base::Fail(pi::ErrPiNotStarted);
    if (dead_) return base::Fail(pi::ErrPiCrashed);
    // With no queued turn, this blocks until ctx ends and then returns ctx's error.
    if (turns_.empty()) {
      // Nothing asked: the agent has nothing to say.
      WaitWithProgress(ctx, std::nullopt, interval, logFunc, "");
      return base::Fail(*ctx.Err());
    }
    AgentTurn turn = std::move(turns_.front());
    turns_.pop_front();
    std::optional<std::chrono::steady_clock::time_point> until;
    // A stalled turn has no deadline, so only the end of ctx finishes its wait.
    if (turn.end != AgentTurn::End::kStall) {
      until = std::chrono::steady_clock::now() + turn.delay;
    }
    if (!WaitWithProgress(ctx, until, interval, logFunc, turn.last_event)) {
      return base::Fail(*ctx.Err());
    }
    // An exit turn marks the agent dead: later sends and waits fail, and Exit() reports the status
    // and stderr text.
    if (turn.end == AgentTurn::End::kExit) {
      dead_ = true;
      exit_.status = turn.exit_status;
      exit_.stderr_tail = turn.stderr_text;
      return base::Fail(pi::ErrPiCrashed);
    }
    if (turn.reports.empty()) {
      return base::Fail(
          "agent ended without reporting phase result through "
          "pr_report_phase_result");
    }
    // The first report is kept whole; later reports add only Findings and PositiveNotes. For
    // example, reports with 2 and 3 findings give the first report's Phase with 5 findings.
    pi::PhaseResult merged = std::move(turn.reports.front());
    for (size_t i = 1; i < turn.reports.size(); ++i) {
      for (pi::Finding& f : turn.reports[i].Findings) {
        merged.Findings.push_back(std::move(f));
      }
      for (std::string& n : turn.reports[i].PositiveNotes) {
        merged.PositiveNotes.push_back(std::move(n));
      }
    }
    return merged;
  }

  base::Status DrainUntilAgentEnd(const base::Context& ctx) override {
    auto result = WaitForPhaseResultWithProgress(
        ctx, std::chrono::nanoseconds::zero(), nullptr);
    // Only a crash or the end of ctx is an error; a turn with no report counts as a normal end.
    if (!result && (result.error().Is(pi::ErrPiCrashed) || ctx.Done())) {
      return base::Fail(result.error());
    }
    return base::Ok();
  }

  base::Status Stop(const base::Context&) override {
    std::lock_guard lock(shared_->mu);
    if (!started_) return base::Ok();
    started_ = false;
    --shared_->running;
    return base::Ok();
  }

  pi::AgentExit Exit() const override { return exit_; }

 private:
  std::shared_ptr<Shared> shared_;
  const int index_;
  bool started_ = false;
  bool dead_ = false;
  std::deque<AgentTurn> turns_;
  pi::AgentExit exit_;
};

FakeAgents::FakeAgents(Answer answer) : shared_(std::make_shared<Shared>()) {
  shared_->answer = std::move(answer);
}

// Turns go out in order across all agents, whatever their index; once they run out, each prompt
// gets a default AgentTurn.
FakeAgents::FakeAgents(std::vector<AgentTurn> turns)
    : FakeAgents(Answer([queue = std::make_shared<std::deque<AgentTurn>>(
                             std::make_move_iterator(turns.begin()),
                             std::make_move_iterator(turns.end()))](
                            int, const pi::PromptMessage&) {
        if (queue->empty()) return AgentTurn{};
        AgentTurn turn = std::move(queue->front());
        queue->pop_front();
        return turn;
      })) {}

FakeAgents::~FakeAgents() = default;

pi::AgentFactory FakeAgents::Factory() {
  // The factory copies the shared pointer, so agents and their counters can outlive this object.
  return [shared = shared_]() -> std::unique_ptr<pi::Agent> {
    int index;
    {
      std::lock_guard lock(shared->mu);
      index = shared->made++;
    }
    return std::make_unique<Agent>(shared, index);
  };
}

// Affects every later Start, including on agents that were already made.
void FakeAgents::FailStart(base::Error err) {
  std::lock_guard lock(shared_->mu);
  shared_->start_error = std::move(err);
}

std::vector<std::string> FakeAgents::Prompts() const {
  std::lock_guard lock(shared_->mu);
  return shared_->prompts;
}

int FakeAgents::Started() const {
  std::lock_guard lock(shared_->mu);
  return shared_->started;
}

int FakeAgents::Running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

}  // namespace fakes
