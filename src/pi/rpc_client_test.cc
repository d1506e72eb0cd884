/*
 * Runs RPCClient against a ScriptedAgent child built from a script string and checks the client's
 * whole life. The tests cover defaults, Start and Stop in any order, how sent prompts are framed,
 * and how output is split, trimmed, passed over or refused as too long. They also cover
 * back-pressure on the child, how Stop escalates, what the child inherits, and how its exit,
 * process group and standard error are reported. Each test starts its own agent, and most end with
 * Stop; ProcessGone or ProcessDead then confirm that no child outlives the test.
 */
#include "pi/rpc_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "pi/test_agent.h"

namespace pi {
namespace {

using ::pi::testing::EventuallyTrue;
using ::pi::testing::ProcessDead;
using ::pi::testing::ProcessGone;
using ::pi::testing::ScriptedAgent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Background context with no deadline, for calls whose timing the test does not bound.
base::Context Bg() { return base::Context::Background(); }

// Reads one line with a default 5 s deadline, so a stuck child fails the test instead of hanging
// it. On failure it records the error and returns an empty string, so the caller's own comparison
// fails rather than dereferencing an empty result.
std::string MustRead(RPCClient& client, std::chrono::milliseconds limit = 5s) {
  auto line = client.ReadNextLine(base::Context::WithTimeout(Bg(), limit));
  EXPECT_TRUE(line.has_value()) << line.error().message();
  return line ? *line : "";
}

// Reads one line and takes its numeric pid field; used after an @pid script step to learn which
// process to check for death later.
pid_t ReadPid(RPCClient& client) {
  return json::parse(MustRead(client))["pid"].get<pid_t>();
}

// Default values are filled in even for an empty Config. A negative StopTimeout falls back to the
// 3 s default rather than being kept.
TEST(RPCClientTest, DefaultsApplied) {
  RPCClient client{Config{}};
  EXPECT_EQ(client.config().BinaryPath, "pi");
  EXPECT_THAT(client.config().Args,
              ElementsAre("--mode", "rpc", "--no-session", "--no-skills",
                          "--no-context-files"));
  EXPECT_EQ(client.config().StopTimeout, 3s);
  EXPECT_FALSE(client.config().Env.has_value());
  Config negative;
  negative.StopTimeout = -1s;
  EXPECT_EQ(NewRPCClient(negative)->config().StopTimeout, 3s);
}

// Stop is harmless before Start and when repeated, and Send and ReadNextLine refuse with
// ErrPiNotStarted both before the first Start and after Stop.
TEST(RPCClientTest, NotStartedBeforeStartAndAfterStop) {
  ScriptedAgent agent("@wait-eof\n");
  RPCClient client(agent.MakeConfig());
  auto expect_not_started = [&] {
    EXPECT_TRUE(client.Send(Bg(), {}).error().Is(ErrPiNotStarted));
    EXPECT_TRUE(client.ReadNextLine(Bg()).error().Is(ErrPiNotStarted));
  };
  expect_not_started();
  EXPECT_TRUE(client.Stop(Bg()).has_value());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  EXPECT_TRUE(client.Stop(Bg()).has_value());
  EXPECT_TRUE(client.Stop(Bg()).has_value());
  expect_not_started();
  EXPECT_EQ(ErrPiNotStarted.message(), "pi rpc client is not started");
  EXPECT_EQ(ErrPiCrashed.message(), "pi process exited unexpectedly");
}

// The script pairs each @prompt with @echo so that every prompt sent comes back as one output
// line, which shows exactly what reached the child's input.
TEST(RPCClientTest, SendWritesOneCompactLine) {
  ScriptedAgent agent("@prompt\n@echo\n@prompt\n@echo\n@prompt\n@echo\n");
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  PromptMessage plain;
  // A newline and quote in the message must be escaped to keep the payload on one line, and the
  // invalid byte is replaced rather than failing the send.
  plain.Message = "line one\nline \"two\" \xff";
  ASSERT_TRUE(client.Send(Bg(), plain).has_value());
  EXPECT_EQ(MustRead(client),
            "{\"type\":\"prompt\",\"message\":\"line one\\nline \\\"two\\\" "
            "\xef\xbf\xbd\"}");

  // Fields left empty in the plain prompt are omitted from its JSON, while a filled PromptMessage
  // writes all of its fields, including the images array.
  PromptMessage full{
      "id-1", "steer", "m", "followUp", {{"image", "AAA=", "image/png"}}};
  ASSERT_TRUE(client.Send(Bg(), full).has_value());
  EXPECT_EQ(
      MustRead(client),
      R"({"id":"id-1","type":"steer","message":"m","streamingBehavior":"followUp","images":[{"type":"image","data":"AAA=","mimeType":"image/png"}]})");

  // A prompt larger than the pipe's buffer arrives whole.
  PromptMessage big;
  // 3 << 20 is 3 MiB, three times the 1 MiB pipe size the subprocess asks for, so the write must
  // go out in several pieces.
  big.Message = std::string(3 << 20, 'p');
  ASSERT_TRUE(client.Send(Bg(), big).has_value());
  // The 30 extra bytes are the JSON around the message: {"type":"prompt","message":""} is 30
  // characters.
  EXPECT_EQ(MustRead(client).size(), big.Message.size() + 30);
  EXPECT_TRUE(client.Stop(Bg()).has_value());
}

TEST(RPCClientTest, LinesAreSplitAndTrimmedAndTheEndStaysReported) {
  // Only trailing CR and LF bytes are cut, and lines left empty are dropped. So "abc\r\r\n" gives
  // "abc", the two blank lines vanish, and "  lead \r\n\r\n" keeps its leading spaces and trailing
  // space.
  ScriptedAgent agent(
      "@raw abc\\r\\r\\n\n"
      "@raw \\r\\r\\n\n"
      "@raw \\n\n"
      "@raw   lead \\r\\n\\r\\n\n"
      "@bigline 5000000\n"
      "@raw last\n"
      "@exit 0\n");
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  EXPECT_EQ(MustRead(client), "abc");
  EXPECT_EQ(MustRead(client), "  lead ");
  EXPECT_EQ(MustRead(client), std::string(5000000, 'x'));
  // "last" has no newline; it is still delivered when the output ends.
  EXPECT_EQ(MustRead(client), "last");
  auto end = client.ReadNextLine(Bg());
  ASSERT_FALSE(end.has_value());
  // A clean exit 0 still ends the stream with ErrPiCrashed, because the reader reports any end of
  // output that way.
  EXPECT_TRUE(end.error().Is(ErrPiCrashed));
  // Every later read fails at once: nothing more can come.
  auto again = client.ReadNextLine(base::Context::WithTimeout(Bg(), 5s));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrPiCrashed));
  EXPECT_TRUE(client.Stop(Bg()).has_value());
  EXPECT_EQ(client.Exit().status, "exit status 0");
}

TEST(RPCClientTest, ALineOverTheLimitFailsOnlyItsTurn) {
  // A phase-result report as a tool_execution_start line, which the phase wait is expected to
  // return.
  const std::string report =
      R"({"type":"tool_execution_start","toolCallId":"c1","toolName":)"
      R"("pr_report_phase_result","args":{"phase":"file_analysis"}})";
  const std::string end = R"({"type":"agent_end","messages":[]})";
  ScriptedAgent agent("@bigline 1000\n@prompt\n@bigline 1001\n" + report +
                      "\n" + end + "\n@prompt\n" + report + "\n" + end + "\n");
  Config cfg = agent.MakeConfig();
  // The limit counts content without the newline: 1000 bytes pass, and 1001 bytes become one
  // ErrLineTooLong item in that line's place.
  cfg.MaxLineBytes = 1000;
  RPCClient client(cfg);
  ASSERT_TRUE(client.Start(Bg()).has_value());
  EXPECT_EQ(MustRead(client).size(), 1000u);
  auto wait = [&] {
    // Each wait sends a prompt first, one per @prompt in the script.
    EXPECT_TRUE(client.Send(Bg(), PromptMessage{}).has_value());
    return client.WaitForPhaseResultWithProgress(
        base::Context::WithTimeout(Bg(), 5s), 1s, nullptr);
  };
  auto first = wait();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(ErrLineTooLong));
  EXPECT_EQ(first.error().message(),
            "read rpc stream: agent output line longer than 1000 bytes");
  // The rest of that turn was read with it: the next answer is intact.
  auto second = wait();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->Phase, "file_analysis");
  EXPECT_TRUE(client.Stop(Bg()).has_value());
}

TEST(RPCClientTest, StreamingUpdatesArePassedOverWhereverReadsSplitThem) {
  const std::string update =
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"a"}})";
  const std::string tool_end =
      R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_end","toolCall":{"id":"c","name":"t","arguments":{}}}})";
  // Each @touch flushes, and the pause puts the rest in a later read.
  auto split = [](std::string line, std::initializer_list<size_t> at) {
    std::string out;
    size_t from = 0;
    for (size_t cut : at) {
      out += "@raw " + line.substr(from, cut - from) +
             "\n@touch $DIR/f\n@sleep 30\n";
      from = cut;
    }
    return out + "@raw " + line.substr(from) + "\\n\n";
  };
  // Three whole updates, then one update cut at 10, 60 and 75. Ten bytes are too few to tell an
  // update from other lines, so the reader must hold them until the next read. Then comes a
  // toolcall_end update cut at 70, then an update padded with 300 bytes, then "last".
  std::string script =
      "@repeat 3 " + update + "\n" + split(update, {10, 60, 75}) +
      split(tool_end, {70}) + "@raw " + update.substr(0, update.size() - 4) +
      std::string(300, 'x') + "\"}}\\n\n" + "@raw last\\n\n@exit 0\n";
  ScriptedAgent agent(script);
  Config cfg = agent.MakeConfig();
  // The padded update is well over 200 bytes, yet it is skipped as an update rather than refused
  // as too long.
  cfg.MaxLineBytes = 200;  // an update is passed over, never too long
  RPCClient client(cfg);
  ASSERT_TRUE(client.Start(Bg()).has_value());
  const std::string counted = R"({"type":"message_update"})";
  // The three repeated updates and the split one give four counted reads.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(MustRead(client), counted) << i;
  // A toolcall_end update is not passed over; it arrives whole even though it was split across
  // reads.
  EXPECT_EQ(MustRead(client), tool_end);
  EXPECT_EQ(MustRead(client), counted);
  EXPECT_EQ(MustRead(client), "last");
  auto end = client.ReadNextLine(Bg());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrPiCrashed));
  EXPECT_TRUE(client.Stop(Bg()).has_value());
}

TEST(RPCClientTest, FullQueueHoldsTheChildBack) {
  // 3000 lines of 1000 bytes is about 3 MB, while the queue holds 64 lines and the pipe about 1
  // MiB. The child cannot finish writing, and so cannot reach the marker step, until the test
  // reads.
  ScriptedAgent agent("@repeat 3000 " + std::string(1000, 'y') +
                      "\n@touch $DIR/marker\n@wait-eof\n");
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  // 64 queued lines plus one pipe buffer are far fewer than 3000 lines.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(agent.Path("marker")));
  // Draining every line frees the child to go on and touch the marker.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(MustRead(client).size(), 1000u);
  EXPECT_TRUE(EventuallyTrue(
      [&] { return std::filesystem::exists(agent.Path("marker")); }));
  EXPECT_TRUE(client.Stop(Bg()).has_value());
}

// A child that exits once its input ends lets Stop return well under the 3 s default StopTimeout,
// with no kill needed.
TEST(RPCClientTest, StopWhenTheChildExitsOnEndOfInput) {
  ScriptedAgent agent("@pid\n@wait-eof\n");
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  pid_t pid = ReadPid(client);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.Stop(Bg()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(RPCClientTest, StopKillsAChildThatIgnoresSigterm) {
  ScriptedAgent agent("@ignore-sigterm\n@pid\n@stall\n");
  Config cfg = agent.MakeConfig();
  // Stop must wait the full 150 ms for the ignored SIGTERM before it kills; the elapsed-time check
  // proves the wait happened.
  cfg.StopTimeout = 150ms;
  RPCClient client(cfg);
  ASSERT_TRUE(client.Start(Bg()).has_value());
  pid_t pid = ReadPid(client);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.Stop(Bg()).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(RPCClientTest, StopWithEndedContextKillsAndReportsIt) {
  ScriptedAgent agent("@ignore-sigterm\n@pid\n@stall\n");
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  pid_t pid = ReadPid(client);
  base::Context ctx = base::Context::WithCancel(Bg());
  ctx.Cancel();
  // With an already cancelled context, Stop reports the cancellation but still kills the child and
  // leaves the client not started.
  auto stopped = client.Stop(ctx);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_TRUE(client.ReadNextLine(Bg()).error().Is(ErrPiNotStarted));
}

TEST(RPCClientTest, SecondStartKeepsTheFirstChild) {
  ScriptedAgent agent("@pid\n@prompt\n@echo\n");
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  // A second Start while running is a no-op: only one pid line comes, and a further read times out
  // with no second child's output.
  ASSERT_TRUE(client.Start(Bg()).has_value());
  pid_t pid = ReadPid(client);
  auto more = client.ReadNextLine(base::Context::WithTimeout(Bg(), 100ms));
  EXPECT_TRUE(more.error().Is(base::ErrDeadlineExceeded));
  ASSERT_TRUE(client.Stop(Bg()).has_value());
  EXPECT_TRUE(ProcessGone(pid));
  // A fresh child after Stop.
  ASSERT_TRUE(client.Start(Bg()).has_value());
  // After Stop, Start spawns a new process, so the pid differs.
  EXPECT_NE(ReadPid(client), pid);
}

TEST(RPCClientTest, ChildGetsArgumentsSystemPromptEnvironmentAndNoStrayFiles) {
  // @args, @env and @fds each report one JSON line, read in script order below.
  ScriptedAgent agent("@args\n@env DUP\n@env HOME\n@fds\n");
  std::string prompt = "  You review.\n\nBe brief.\n";
  // The prompt has leading spaces, a blank line and a trailing newline, to show that the file is
  // passed as one argument unchanged.
  std::ofstream(agent.Path("system.txt")) << prompt;
  Config cfg = agent.MakeConfig();
  cfg.SystemPromptPath = agent.Path("system.txt");
  // Two DUP entries: the later one wins in the child, whichever comes first in the list.
  cfg.Env->insert(cfg.Env->begin(), "DUP=first");
  cfg.Env->push_back("DUP=second");
  // A descriptor of ours without close-on-exec must still stay ours.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  RPCClient client(cfg);
  ASSERT_TRUE(client.Start(Bg()).has_value());
  // The expected arguments hold the prompt text after --system-prompt, exactly as the file had it.
  EXPECT_EQ(json::parse(MustRead(client))["args"],
            json({"--mode", "rpc", "--system-prompt", prompt}));
  EXPECT_EQ(json::parse(MustRead(client))["value"], "second");
  // HOME is unset in the child because a given Env replaces the environment instead of adding to
  // it.
  EXPECT_TRUE(json::parse(MustRead(client))["value"].is_null());
  // Only descriptors 0 to 2 reach the child; the stray descriptor opened above is not inherited.
  EXPECT_EQ(json::parse(MustRead(client))["fds"], json({0, 1, 2}));
  ::close(stray);
  EXPECT_TRUE(client.Stop(Bg()).has_value());
}

TEST(RPCClientTest, StartFailuresLeaveTheClientStopped) {
  ScriptedAgent agent("");
  Config unreadable = agent.MakeConfig();
  unreadable.SystemPromptPath = agent.Path("missing.txt");
  RPCClient a(unreadable);
  // An unreadable system prompt fails Start before any child is spawned.
  auto err = a.Start(Bg());
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().message(), HasSubstr("read system prompt: "));
  EXPECT_TRUE(a.ReadNextLine(Bg()).error().Is(ErrPiNotStarted));

  // Covers both a bare name searched on PATH and a path with a slash that is run directly.
  for (const char* binary : {"orvik-no-such-agent", "/nonexistent/pi"}) {
    Config missing = agent.MakeConfig();
    missing.BinaryPath = binary;
    RPCClient b(missing);
    err = b.Start(Bg());
    ASSERT_FALSE(err.has_value());
    EXPECT_THAT(err.error().message(), HasSubstr("start pi process: "));
    EXPECT_TRUE(b.Send(Bg(), {}).error().Is(ErrPiNotStarted));
  }
}

TEST(RPCClientTest, EndOfStartContextKillsTheChild) {
  ScriptedAgent agent("@pid\n@stall\n");
  RPCClient client(agent.MakeConfig());
  base::Context ctx = base::Context::WithCancel(Bg());
  // The context given to Start bounds the child's whole life, not just the Start call.
  ASSERT_TRUE(client.Start(ctx).has_value());
  pid_t pid = ReadPid(client);
  // Cancelling it kills the child, so the next read sees the output end as ErrPiCrashed.
  ctx.Cancel();
  auto end = client.ReadNextLine(base::Context::WithTimeout(Bg(), 5s));
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrPiCrashed));
  EXPECT_TRUE(client.Stop(Bg()).has_value());
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(RPCClientTest, SendToAnExitedChildIsAnError) {
  ScriptedAgent agent("@exit 3\n");
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  // @exit 3 ends the output at once, so the first read already reports ErrPiCrashed.
  EXPECT_TRUE(client.ReadNextLine(Bg()).error().Is(ErrPiCrashed));
  PromptMessage msg;
  msg.Message = "hello";
  // The end of the child's output can be seen a moment before the kernel has
  // released the child's end of its input.
  base::Status sent;
  // Retries until a Send fails. The assignment inside the lambda keeps the failing status for the
  // checks below.
  EXPECT_TRUE(EventuallyTrue([&] { return !(sent = client.Send(Bg(), msg)); }));
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().message(), HasSubstr("write prompt message: "));
  // "Broken pipe" is the system's text for EPIPE on a write to a closed input.
  EXPECT_THAT(sent.error().message(), HasSubstr("Broken pipe"));
  EXPECT_TRUE(client.Stop(Bg()).has_value());
}

TEST(RPCClientTest, SendGivesUpWithItsContextAndStopReclaimsTheWrite) {
  ScriptedAgent agent("@pid\n@stall\n");
  RPCClient client(agent.MakeConfig());
  ASSERT_TRUE(client.Start(Bg()).has_value());
  pid_t pid = ReadPid(client);
  PromptMessage big;
  // 1 MiB to a child that never reads fills its input pipe, so the write cannot finish before the
  // 100 ms deadline.
  big.Message = std::string(1 << 20, 'z');
  auto sent = client.Send(base::Context::WithTimeout(Bg(), 100ms), big);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(base::ErrDeadlineExceeded));
  // A Send that gave up does not disturb reading: with no output, the read just times out.
  auto read = client.ReadNextLine(base::Context::WithTimeout(Bg(), 20ms));
  EXPECT_TRUE(read.error().Is(base::ErrDeadlineExceeded));
  // Stop must still end the write that is blocked in the background.
  EXPECT_TRUE(client.Stop(Bg()).has_value());
  EXPECT_TRUE(ProcessGone(pid));
}

// The agent started through a shell wrapper that does not exec it: the
// wrapper is our child and the agent its child.
std::string Wrapper(const ScriptedAgent& agent, const std::string& body) {
  // Writes a /bin/sh script holding `body` and makes it executable, so it can stand in as
  // BinaryPath.
  std::string path = agent.Path("wrapper.sh");
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(RPCClientTest, StoppingReachesWhatTheAgentStarted) {
  for (bool by_context : {false, true}) {
    SCOPED_TRACE(by_context ? "context ends" : "Stop");
    ScriptedAgent agent("@pid\n@stall\n");
    Config cfg = agent.MakeConfig();
    // The wrapper runs its arguments, here the fake agent, as a child and waits, so the reported
    // pid is the grandchild's.
    cfg.Args = {FAKE_AGENT_PATH};
    cfg.BinaryPath = Wrapper(agent, "\"$@\"\nstatus=$?\nexit $status");
    RPCClient client(cfg);
    base::Context life = base::Context::WithCancel(Bg());
    ASSERT_TRUE(client.Start(life).has_value());
    pid_t grandchild = ReadPid(client);
    // Covers both ways the child can end, the life context and Stop, and requires that each
    // reaches the grandchild too.
    if (by_context) {
      life.Cancel();
      auto end = client.ReadNextLine(base::Context::WithTimeout(Bg(), 5s));
      EXPECT_TRUE(end.error().Is(ErrPiCrashed));
    }
    EXPECT_TRUE(client.Stop(Bg()).has_value());
    EXPECT_TRUE(EventuallyTrue([&] { return ProcessDead(grandchild); }));
  }
}

TEST(RPCClientTest, TheAgentsExitEndsItsGroupAndStaysReported) {
  ScriptedAgent agent("@stall\n");
  Config cfg = agent.MakeConfig();
  // The wrapper leaves the agent running behind it, holding the output pipe
  // open, and fails.
  cfg.BinaryPath = Wrapper(agent, std::string("\"") + FAKE_AGENT_PATH +
                                      "\" <&0 &\n"
                                      "echo \"{\\\"pid\\\":$!}\"\n"
                                      "echo 'Error: no model' >&2\n"
                                      "exit 3");
  RPCClient client(cfg);
  ASSERT_TRUE(client.Start(Bg()).has_value());
  pid_t grandchild = json::parse(MustRead(client))["pid"].get<pid_t>();
  // Asks twice, to show that the end stays reported to both reads and phase waits even though the
  // agent still holds the pipe.
  for (int i = 0; i < 2; ++i) {
    auto end = client.ReadNextLine(base::Context::WithTimeout(Bg(), 5s));
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(ErrPiCrashed)) << end.error().message();
    auto waited = client.WaitForPhaseResultWithProgress(
        base::Context::WithTimeout(Bg(), 5s), 1s, nullptr);
    EXPECT_TRUE(waited.error().Is(ErrPiCrashed));
  }
  // The wrapper's exit kills the rest of its process group, so the backgrounded agent dies as
  // well.
  EXPECT_TRUE(EventuallyTrue([&] { return ProcessDead(grandchild); }));
  EXPECT_TRUE(client.Stop(Bg()).has_value());
  EXPECT_EQ(client.Exit().status, "exit status 3");
  // The wrapper's standard error is kept for the exit report.
  EXPECT_EQ(client.Exit().stderr_tail, "Error: no model\n");
}

TEST(RPCClientTest, StandardErrorIsPassedOnAndItsTailKeptRedacted) {
  std::string long_line(3000, 'e');
  // Lines are 6, 3001, 32 and 7 bytes, 3046 in all. Cutting to the last 2048 bytes lands inside
  // the long line, so the tail moves forward to the next whole line, "Error: ...". "no end" has no
  // newline and gets one added when standard error closes.
  ScriptedAgent agent("@stderr first\\n\n@stderr " + long_line +
                      "\\n\n"
                      "@stderr Error: token tok-1234 refused\\n\n"
                      "@stderr no end\n@exit 1\n");
  Config cfg = agent.MakeConfig();
  // The redacted token is replaced both in what is passed on and in the kept tail.
  cfg.Redact = {"tok-1234"};
  RPCClient client(cfg);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(client.Start(Bg()).has_value());
  EXPECT_TRUE(client.ReadNextLine(Bg()).error().Is(ErrPiCrashed));
  EXPECT_TRUE(client.Stop(Bg()).has_value());
  std::string passed_on = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(passed_on, "first\n" + long_line +
                           "\nError: token [REDACTED] refused\nno end\n");
  AgentExit exit = client.Exit();
  EXPECT_EQ(exit.status, "exit status 1");
  // The last whole lines within about 2 KB.
  EXPECT_EQ(exit.stderr_tail, "Error: token [REDACTED] refused\nno end\n");
}

TEST(RPCClientTest, AStoppedAgentReportsNoExitStatus) {
  ScriptedAgent agent("@stderr starting\\n\n@pid\n@wait-eof\n@exit 4\n");
  RPCClient client(agent.MakeConfig());
  // Before any Start there is no status to report.
  EXPECT_EQ(client.Exit().status, "");
  ASSERT_TRUE(client.Start(Bg()).has_value());
  ReadPid(client);
  EXPECT_TRUE(client.Stop(Bg()).has_value());
  // A child ended by Stop reports an empty status even if it exits with a code of its own. The
  // standard error tail it wrote is still kept.
  EXPECT_EQ(client.Exit().status, "");
  EXPECT_EQ(client.Exit().stderr_tail, "starting\n");
}

TEST(RPCClientTest, DestructorStopsARunningChild) {
  ScriptedAgent agent("@pid\n@wait-eof\n");
  pid_t pid;
  {
    RPCClient client(agent.MakeConfig());
    ASSERT_TRUE(client.Start(Bg()).has_value());
    pid = ReadPid(client);
  }
  EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
}  // namespace pi
