// The turn-level reading of the agent's stream: waiting for the phase result
// of one prompt, and draining a turn whose calls are not wanted.
#include <fmt/format.h>

#include <condition_variable>
#include <thread>
#include <unordered_set>

#include "pi/event_scan.h"
#include "pi/rpc_client.h"
#include "pi/tool_events.h"

namespace pi {

namespace {

constexpr std::chrono::seconds kDefaultProgressInterval{20};
// A failed attempt's agent_end is followed at once by auto_retry_start when
// the agent retries; this long we look for it before taking the turn as over.
constexpr std::chrono::seconds kRetryLookahead{2};

// What one line means for the turn, read as far as needed and no further.
struct LineMeaning {
  std::string description;
  bool agent_end = false;
  bool failed_attempt = false;
  bool maybe_call = false;
};

LineMeaning understand(const std::string& line) {
  LineMeaning m;
  ScannedLine scan = ScanLine(line);
  if (!scan.scanned) {
    m.description = describeEvent(line);
    AgentEndInfo end = ParseAgentEnd(line);
    m.agent_end = end.agent_end;
    m.failed_attempt = end.failed;
    m.maybe_call = !m.agent_end;
    return m;
  }
  const std::string& type = scan.type;
  if (type == "tool_call") {
    m.description = describeEvent(line);
    m.maybe_call = true;
  } else {
    m.description = type;
    if (type == "agent_end") {
      AgentEndInfo end = ParseAgentEnd(line);
      m.agent_end = end.agent_end;
      m.failed_attempt = end.failed;
    } else {
      m.maybe_call = type == "tool_execution_start" ||
                     (type == "message_update" && scan.toolcall_end);
    }
  }
  return m;
}

// Calls logFunc every interval until destroyed.
class ProgressWorker {
 public:
  ProgressWorker(std::chrono::nanoseconds interval, const LogFunc& log)
      : thread_([this, interval, &log](std::stop_token stop) {
          run(stop, interval, log);
        }) {}

  void SetLastEvent(std::string text) {
    std::lock_guard lock(mu_);
    last_event_ = std::move(text);
  }

 private:
  void run(std::stop_token stop, std::chrono::nanoseconds interval,
           const LogFunc& log) {
    std::mutex wait_mu;
    std::condition_variable_any cv;
    std::unique_lock wait_lock(wait_mu);
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      cv.wait_until(wait_lock, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
      std::string last;
      {
        std::lock_guard lock(mu_);
        last = last_event_;
      }
      if (last.empty()) {
        log("    ... still waiting for LLM response");
      } else {
        log(fmt::format("    ... still working (last: {})", last));
      }
      next += interval;
      auto now = std::chrono::steady_clock::now();
      if (next <= now) next = now + interval;
    }
  }

  std::mutex mu_;
  std::string last_event_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace

base::Result<bool> RPCClient::TurnEnded(const base::Context& ctx) {
  auto next = NextItem(ctx, std::chrono::steady_clock::now() + kRetryLookahead);
  if (!next) return true;  // no retry announced in time
  if (!*next) {
    if (ctx.Done()) return base::Fail(next->error());
    std::lock_guard pb(pushback_mu_);
    pushback_ = std::move(*next);
    return true;
  }
  std::string type = "message_update";
  if ((*next)->skipped == 0) {
    const std::string& line = (*next)->line;
    ScannedLine scan = ScanLine(line);
    type = scan.scanned ? scan.type : describeEvent(line);
  }
  if (type == "auto_retry_start") return false;
  std::lock_guard pb(pushback_mu_);
  pushback_ = std::move(*next);
  return true;
}

base::Result<PhaseResult> RPCClient::WaitForPhaseResultWithProgress(
    const base::Context& ctx, std::chrono::nanoseconds interval,
    LogFunc logFunc) {
  if (interval <= std::chrono::nanoseconds::zero())
    interval = kDefaultProgressInterval;
  if (!logFunc) logFunc = [](const std::string&) {};
  ProgressWorker progress(interval, logFunc);

  std::optional<PhaseResult> merged;
  // The agent reports each call in more than one event shape; a call is
  // counted once per turn by its id.
  std::unordered_set<std::string> accepted_ids;
  // A line over the limit fails the turn, but the turn is still read to its
  // end so that the next prompt's answer starts where it should.
  std::optional<base::Error> too_long;
  bool last_was_update = false;
  for (;;) {
    auto item = *NextItem(ctx, std::nullopt);
    if (!item && item.error().Is(ErrLineTooLong)) {
      if (!too_long) too_long = item.error();
      continue;
    }
    if (!item) return base::Fail(item.error());
    if (item->skipped > 0) {
      if (!last_was_update) progress.SetLastEvent("message_update");
      last_was_update = true;
      continue;
    }
    last_was_update = false;
    std::string* line = &item->line;
    LineMeaning meaning = understand(*line);
    if (!meaning.description.empty())
      progress.SetLastEvent(meaning.description);
    if (!meaning.agent_end && !meaning.maybe_call) {
      RecycleLine(std::move(*line));
      continue;
    }
    if (meaning.agent_end) {
      if (meaning.failed_attempt) {
        auto ended = TurnEnded(ctx);
        if (!ended) return base::Fail(ended.error());
        if (!*ended) {
          progress.SetLastEvent("auto_retry_start");
          continue;
        }
      }
      if (too_long) return base::Fail(*too_long);
      if (merged) return std::move(*merged);
      return base::Fail(
          fmt::format("agent ended without reporting phase result through {}",
                      kPhaseResultTool));
    }
    if (!meaning.maybe_call) continue;
    auto call = ParseAnyToolCallEvent(*line);
    if (!call || !*call || (*call)->Name != kPhaseResultTool) continue;
    const std::string& id = (*call)->ID;
    if (!id.empty() && accepted_ids.contains(id)) continue;
    auto result = ParsePhaseResult((*call)->Arguments);
    if (!result) continue;
    if (!id.empty()) accepted_ids.insert(id);
    if (!merged) {
      merged = std::move(*result);
      continue;
    }
    for (Finding& f : result->Findings)
      merged->Findings.push_back(std::move(f));
    for (std::string& n : result->PositiveNotes)
      merged->PositiveNotes.push_back(std::move(n));
  }
}

base::Status RPCClient::DrainUntilAgentEnd(const base::Context& ctx) {
  for (;;) {
    auto item = *NextItem(ctx, std::nullopt);
    if (!item && item.error().Is(ErrLineTooLong)) continue;
    if (!item) return base::Fail(item.error());
    if (item->skipped > 0) continue;
    std::string* line = &item->line;
    ScannedLine scan = ScanLine(*line);
    if (scan.scanned && scan.type != "agent_end") {
      RecycleLine(std::move(*line));
      continue;
    }
    AgentEndInfo end = ParseAgentEnd(*line);
    if (!end.agent_end) continue;
    if (end.failed) {
      auto ended = TurnEnded(ctx);
      if (!ended) return base::Fail(ended.error());
      if (!*ended) continue;
    }
    return base::Ok();
  }
}

}  // namespace pi
