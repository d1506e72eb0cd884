/*
 * Tests how RPCClient reads a turn, against a ScriptedAgent whose script mixes agent output lines
 * with directive lines that start with @. Helpers build the three event shapes that can carry a
 * pr_report_phase_result call (message_update, tool_execution_start and tool_call), and agent_end
 * lines that can mark the last attempt as failed. The tests cover how results are merged and
 * deduplicated within a turn, the retry lookahead after a failed attempt and how its line is
 * handed on, draining, context deadlines, and progress lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "pi/rpc_client.h"
#include "pi/test_agent.h"

namespace pi {
namespace {

using ::pi::testing::ScriptedAgent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

base::Context Bg() { return base::Context::Background(); }

// Expected error of a turn that ends with no accepted call. The tool name here must match
// kPhaseResultTool.
constexpr char kNoResult[] =
    "agent ended without reporting phase result through pr_report_phase_result";

// Builds one finding per title and uses the same titles as positive notes, so a merged result can
// be checked through both lists. file_path is set only when a file is given.
json Args(const std::string& phase, std::vector<std::string> titles,
          const std::string& file = "") {
  json findings = json::array();
  for (const std::string& t : titles) findings.push_back({{"title", t}});
  json args = {
      {"phase", phase}, {"findings", findings}, {"positive_notes", titles}};
  if (!file.empty()) args["file_path"] = file;
  return args;
}

// Puts the call in two places, as the event's toolCall and inside its partial content. inner picks
// the event type; the default toolcall_end is the only one the wait treats as a possible call.
// tool sets the call's name.
std::string Update(const std::string& id, const json& args,
                   const std::string& inner = "toolcall_end",
                   const std::string& tool = "pr_report_phase_result") {
  json call = {
      {"type", "toolCall"}, {"id", id}, {"name", tool}, {"arguments", args}};
  return json({{"type", "message_update"},
               {"assistantMessageEvent",
                {{"type", inner},
                 {"contentIndex", 0},
                 {"toolCall", call},
                 {"partial", {{"content", json::array({call})}}}}}})
      .dump();
}

// The call's id goes in toolCallId and its arguments under args. args is left out entirely when it
// is JSON null, which is how the "missing args" case is built.
std::string Exec(const std::string& id, const json& args) {
  json line = {{"type", "tool_execution_start"},
               {"toolCallId", id},
               {"toolName", "pr_report_phase_result"}};
  if (!args.is_null()) line["args"] = args;
  return line.dump();
}

// This shape carries no id field, so calls sent this way are not deduplicated by id.
std::string ToolCall(const json& args) {
  return json({{"type", "tool_call"},
               {"name", "pr_report_phase_result"},
               {"arguments", args}})
      .dump();
}

// A user message comes first, then the assistant message. With failed set, the assistant message's
// stopReason is "error", which ParseAgentEnd reports as a failed attempt.
std::string AgentEnd(bool failed = false) {
  json msg = {{"role", "assistant"}, {"stopReason", failed ? "error" : "stop"}};
  if (failed) msg["errorMessage"] = "500 Internal Server Error";
  return json({{"type", "agent_end"}, {"messages", {{{"role", "user"}}, msg}}})
      .dump();
}

std::string Script(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> Titles(const PhaseResult& r) {
  std::vector<std::string> out;
  for (const Finding& f : r.Findings) out.push_back(f.Title);
  return out;
}

// error is a substring of the expected failure, or nullptr when the case must succeed. For a
// success, phase and file are the values the merged result must carry.
struct WaitCase {
  const char* name;
  std::vector<std::string> turn;
  const char* error;  // substring; nullptr for success
  std::vector<std::string> titles;
  const char* phase = "file_analysis";
  const char* file = "";
};

TEST(PhaseWaitTest, OneTurn) {
  // In the merge case, the result keeps the first accepted call's phase and file (file_analysis,
  // x.go), and c2's findings b and c are appended after a. Ids are recorded only after the
  // arguments parse, so a first shape rejected for its phase review does not block the later shape
  // with the same id.
  const WaitCase cases[] = {
      {"agent_end first", {AgentEnd()}, kNoResult, {}},
      {"results merge in arrival order",
       {R"({"type":"turn_start"})",
        Update("c1", Args("file_analysis", {"a"}, "x.go")), "not json at all",
        Exec("c2", Args("cross_file_analysis", {"b", "c"}, "y.go")),
        AgentEnd()},
       nullptr,
       {"a", "b", "c"},
       "file_analysis",
       "x.go"},
      {"invalid phase after an accepted call is ignored",
       {Exec("c1", Args("file_analysis", {"a"})),
        Exec("c2", Args("review", {"b"})), AgentEnd()},
       nullptr,
       {"a"}},
      {"any valid phase is accepted",
       {Exec("c1", Args("final_analysis", {"a"})), AgentEnd()},
       nullptr,
       {"a"},
       "final_analysis"},
      {"string args of tool_execution_start are unwrapped",
       {Exec("c1", json(Args("file_analysis", {"s"}).dump())), AgentEnd()},
       nullptr,
       {"s"}},
      {"string arguments of tool_call are not",
       {ToolCall(json(Args("file_analysis", {"s"}).dump())), AgentEnd()},
       kNoResult,
       {}},
      {"tool_call with object arguments",
       {ToolCall(Args("file_analysis", {"t"})), AgentEnd()},
       nullptr,
       {"t"}},
      {"missing and null args are ignored",
       {Exec("c1", json()), Exec("c2", json("null")), AgentEnd()},
       kNoResult,
       {}},
      {"null findings",
       {Exec("c1", {{"phase", "file_analysis"}, {"findings", nullptr}}),
        AgentEnd()},
       nullptr,
       {}},
      {"partial tool call events are no calls",
       {Update("c1", Args("file_analysis", {"p"}), "toolcall_delta"),
        AgentEnd()},
       kNoResult,
       {}},
      {"other tools are ignored",
       {Update("c1", Args("file_analysis", {"o"}), "toolcall_end", "read"),
        AgentEnd()},
       kNoResult,
       {}},
      {"unnamed toolcall_end is ignored",
       {Update("c1", Args("file_analysis", {"u"}), "toolcall_end", ""),
        AgentEnd()},
       kNoResult,
       {}},
      // The agent reports every call twice; a call is counted once by its id.
      {"same id in both shapes counts once",
       {Update("call_1", Args("file_analysis", {"a"})),
        Exec("call_1", Args("file_analysis", {"a"})),
        Update("call_2", Args("file_analysis", {"b"})),
        Exec("call_2", Args("file_analysis", {"b"})), AgentEnd()},
       nullptr,
       {"a", "b"}},
      {"a rejected first shape does not hide the second",
       {Update("call_1", Args("review", {"bad"})),
        Exec("call_1", Args("file_analysis", {"a"})), AgentEnd()},
       nullptr,
       {"a"}},
      {"calls without id are all merged",
       {Exec("", Args("file_analysis", {"a"})),
        Exec("", Args("file_analysis", {"a"})), AgentEnd()},
       nullptr,
       {"a", "a"}},
      {"exit mid-turn drops the result",
       {Exec("c1", Args("file_analysis", {"a"})), "@exit 0"},
       "pi process exited unexpectedly",
       {}},
      // A failed attempt retried by the agent stays one turn.
      {"retried turn",
       {AgentEnd(true),
        R"({"type":"auto_retry_start","attempt":1,"maxAttempts":3,"delayMs":2000})",
        R"({"type":"agent_start"})", Exec("c9", Args("file_analysis", {"r"})),
        AgentEnd(), R"({"type":"auto_retry_end","success":true})"},
       nullptr,
       {"r"}},
      {"failed turn without retry",
       {AgentEnd(true), R"({"type":"auto_retry_end","success":false})"},
       kNoResult,
       {}},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh agent and client, so no pushback or recorded ids carry over between
    // cases.
    ScriptedAgent agent(Script(c.turn) + "@wait-eof\n");
    RPCClient client(agent.MakeConfig());
    ASSERT_TRUE(client.Start(Bg()).has_value());
    auto got = client.WaitForPhaseResultWithProgress(
        base::Context::WithTimeout(Bg(), 10s), 0s, nullptr);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(Titles(*got), c.titles);
      // Positive notes are built from the same titles, so they must merge in the same order as the
      // findings.
      EXPECT_EQ(got->PositiveNotes, c.titles);
      EXPECT_EQ(got->Phase, c.phase);
      EXPECT_EQ(got->FilePath, c.file);
    }
    EXPECT_TRUE(client.Stop(Bg()).has_value());
  }
}

// The drain meets a failed agent_end and looks ahead for auto_retry_start. It finds the next
// turn's first line instead, which must be pushed back so that the following wait reads it.
TEST(PhaseWaitTest, TurnsFollowPromptsAndLookaheadIsHandedOn) {
  ScriptedAgent agent(Script({
      "@prompt",
      R"({"type":"response","command":"prompt","success":true})",
      Exec("o1", Args("file_analysis", {"overview"})),
      AgentEnd(true),
      "@prompt",  // the failed overview was not retried: this is the next turn
      Exec("f1", Args("file_analysis", {"file"})),
      AgentEnd(),
      "@prompt",
      AgentEnd(true),
      "@exit 0",
  }));
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  PromptMessage prompt;
  prompt.Message = "overview";
  ASSERT_TRUE(client.Send(Bg(), prompt).has_value());
  // The drain waits for a possible retry; the next prompt goes out while it
  // looks ahead, and the line it sees belongs to the next turn.
  std::jthread sender([&] {
    // The delay lets the drain reach its lookahead before the second prompt is written.
    std::this_thread::sleep_for(50ms);
    PromptMessage next;
    next.Message = "file";
    EXPECT_TRUE(client.Send(Bg(), next).has_value());
  });
  ASSERT_TRUE(client.DrainUntilAgentEnd(Bg()).has_value());
  sender.join();
  // This wait starts from the pushed-back line. If that line were lost, the "file" result would be
  // lost with it.
  auto file = client.WaitForPhaseResultWithProgress(Bg(), 0s, nullptr);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_THAT(Titles(*file), ElementsAre("file"));
  // A failed turn followed by the agent's exit: the turn ends, then the exit
  // is reported to the next read.
  PromptMessage cross;
  cross.Message = "cross";
  ASSERT_TRUE(client.Send(Bg(), cross).has_value());
  // A failed agent_end is followed by the exit. With the context still open, the lookahead stores
  // the error as pushback and takes the turn as over. So the wait fails with kNoResult, and the
  // crash is reported by the next read.
  auto last = client.WaitForPhaseResultWithProgress(Bg(), 0s, nullptr);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().message(), kNoResult);
  EXPECT_TRUE(client.ReadNextLine(Bg()).error().Is(ErrPiCrashed));
  EXPECT_TRUE(client.Stop(Bg()).has_value());
}

// The failed agent_end is followed by auto_retry_start, so the drain reads on to the retry's
// agent_end, skipping c1. The wait that follows sees only c2.
TEST(PhaseWaitTest, DrainSkipsCallsAndRetries) {
  ScriptedAgent agent(Script(
      {Exec("c1", Args("file_analysis", {"skipped"})), AgentEnd(true),
       R"({"type":"auto_retry_start","attempt":1})", AgentEnd(),
       Exec("c2", Args("file_analysis", {"kept"})), AgentEnd(), "@wait-eof"}));
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  ASSERT_TRUE(client.DrainUntilAgentEnd(Bg()).has_value());
  auto got = client.WaitForPhaseResultWithProgress(Bg(), 0s, nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(Titles(*got), ElementsAre("kept"));
  // Nothing more arrives, so the drain blocks until the 30 ms deadline and returns that error.
  auto drained =
      client.DrainUntilAgentEnd(base::Context::WithTimeout(Bg(), 30ms));
  EXPECT_TRUE(drained.error().Is(base::ErrDeadlineExceeded));
  EXPECT_TRUE(client.Stop(Bg()).has_value());
}

// A failed agent_end starts a 2 s lookahead, but the 200 ms context ends first. The wait reports
// the context's deadline, not a finished turn, and the 1500 ms bound shows the full lookahead was
// not waited out.
TEST(PhaseWaitTest, LookaheadIsBoundedByTheContext) {
  ScriptedAgent agent(Script({AgentEnd(true), "@wait-eof"}));
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  auto begin = std::chrono::steady_clock::now();
  auto got = client.WaitForPhaseResultWithProgress(
      base::Context::WithTimeout(Bg(), 200ms), 0s, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded));
  EXPECT_TRUE(client.Stop(Bg()).has_value());
}

// At a 40 ms interval, the log shows a waiting line before any event arrives. It then shows the
// tool_call's description while that is the last event, and then turn_end.
TEST(PhaseWaitTest, ProgressLines) {
  ScriptedAgent agent(
      Script({"@sleep 250", ToolCall(json::object()), "@sleep 250",
              R"({"type":"turn_end"})", "@sleep 250", AgentEnd()}));
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  std::mutex mu;
  std::vector<std::string> logged;
  auto got = client.WaitForPhaseResultWithProgress(
      Bg(), 40ms, [&](const std::string& line) {
        std::lock_guard lock(mu);
        // Progress lines repeat every 40 ms. Keeping only changes makes the expected list
        // independent of how many ticks fall in each sleep.
        if (logged.empty() || logged.back() != line) logged.push_back(line);
      });
  // The only call has empty arguments and yields no result, so the turn fails.
  EXPECT_FALSE(got.has_value());
  std::lock_guard lock(mu);
  EXPECT_THAT(
      logged,
      ElementsAre("    ... still waiting for LLM response",
                  "    ... still working (last: tool: pr_report_phase_result)",
                  "    ... still working (last: turn_end)"));
  EXPECT_TRUE(client.Stop(Bg()).has_value());
}

}  // namespace
}  // namespace pi
