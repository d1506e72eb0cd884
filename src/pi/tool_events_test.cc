/*
 * Table-driven tests pin the behaviour of the event-line parsers, argument normalisation,
 * phase-result decoding and encoding, describeEvent and IsAgentEnd. They also check that the quick
 * scan and line classifier from pi/event_scan.h agree with the full decode. Each table row runs
 * under SCOPED_TRACE, so a failure names its case.
 */
#include "pi/tool_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pi/event_scan.h"

namespace pi {
namespace {

using ::testing::HasSubstr;

// An error row leaves id, tool and args at their empty defaults, because the loop stops checking
// after the error.
struct CallCase {
  const char* name;
  const char* line;
  // Expected outcome of ParseAnyToolCallEvent.
  bool is_call;
  // Matched as a substring, so a row can name just the wrapping prefix of the error.
  const char* error;  // substring, nullptr when no error
  const char* id = "";
  const char* tool = "";
  const char* args = "";
};

TEST(ToolEventsTest, ParseAnyToolCallEventShapes) {
  // tool_call rows keep the raw argument text, quotes included, and "" when it is missing.
  // tool_execution_start and toolcall_end rows normalise: a string is unwrapped, an object is
  // compacted, and null, a missing value or a blank string becomes {}. A non-text toolName, an
  // array for the event, non-JSON input and a numeric type are decode errors. A toolcall_delta
  // with a full toolCall and an unrelated type are both no call.
  const CallCase cases[] = {
      {"tool_call keeps arguments as they stand",
       R"({"type":"tool_call","id":"c1","name":"t","arguments":"{\"a\":1}"})",
       true, nullptr, "c1", "t", R"("{\"a\":1}")"},
      {"tool_call without arguments", R"({"type":"tool_call","name":"t"})",
       true, nullptr, "", "t", ""},
      {"execution start unwraps string args",
       R"({"type":"tool_execution_start","toolCallId":"c2","toolName":"t","args":"{\"phase\":\"x\"}"})",
       true, nullptr, "c2", "t", R"({"phase":"x"})"},
      {"execution start object args",
       R"({"type":"tool_execution_start","toolCallId":"c2","toolName":"t","args":{"b":[1,2]}})",
       true, nullptr, "c2", "t", R"({"b":[1,2]})"},
      {"execution start null args",
       R"({"type":"tool_execution_start","toolName":"t","args":null})", true,
       nullptr, "", "t", "{}"},
      {"execution start missing args",
       R"({"type":"tool_execution_start","toolName":"t"})", true, nullptr, "",
       "t", "{}"},
      {"execution start blank string args",
       R"({"type":"tool_execution_start","toolName":"t","args":"  "})", true,
       nullptr, "", "t", "{}"},
      {"execution start without tool name",
       R"({"type":"tool_execution_start","args":{}})", false,
       "tool_execution_start missing toolName"},
      {"execution start with numeric tool name",
       R"({"type":"tool_execution_start","toolName":5})", false,
       "decode tool_execution_start event: "},
      {"toolcall_end",
       R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_end","toolCall":{"id":"c3","name":"t","arguments":{"x":true}},"partial":{}}})",
       true, nullptr, "c3", "t", R"({"x":true})"},
      {"toolcall_end without name",
       R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_end","toolCall":{"id":"c3","arguments":{}}}})",
       false, "message_update toolcall_end missing toolCall.name"},
      {"other assistant event with a complete toolCall is no call",
       R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta","toolCall":{"id":"c3","name":"t","arguments":{}}}})",
       false, nullptr},
      {"bad assistantMessageEvent",
       R"({"type":"message_update","assistantMessageEvent":[1]})", false,
       "decode message_update event: "},
      {"other event", R"({"type":"turn_start"})", false, nullptr},
      {"not JSON", "data: hello", false, "decode rpc event envelope: "},
      {"type of the wrong kind", R"({"type":3})", false,
       "decode rpc event envelope: "},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseAnyToolCallEvent(c.line);
    // An error row must fail, and its message must contain the expected text.
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      continue;
    }
    // A row without an error must decode; the inner optional then tells a call from a line that is
    // not a call.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->has_value(), c.is_call);
    if (!c.is_call) continue;
    EXPECT_EQ((*got)->ID, c.id);
    // Every shape is normalised to the type "tool_call".
    EXPECT_EQ((*got)->Type, "tool_call");
    EXPECT_EQ((*got)->Name, c.tool);
    EXPECT_EQ((*got)->Arguments, c.args);
  }
}

// The same tool_execution_start line is no call to the other two parsers and a call to its own.
TEST(ToolEventsTest, EachShapeParserAnswersOnlyForItsType) {
  const char* exec = R"({"type":"tool_execution_start","toolName":"t"})";
  auto as_call = ParseToolCallEvent(exec);
  ASSERT_TRUE(as_call.has_value());
  EXPECT_FALSE(as_call->has_value());
  auto as_update = ParseMessageUpdateToolCallEvent(exec);
  ASSERT_TRUE(as_update.has_value());
  EXPECT_FALSE(as_update->has_value());
  auto as_exec = ParseToolExecutionStartEvent(exec);
  ASSERT_TRUE(as_exec.has_value());
  EXPECT_TRUE(as_exec->has_value());
  // Broken JSON fails at the envelope, before the type is known, so even the matching parser
  // reports an error.
  EXPECT_FALSE(ParseToolExecutionStartEvent("{").has_value());
}

TEST(ToolEventsTest, NormalizeToolArguments) {
  // An outer null becomes {}, while a string holding "null" unwraps to null. Non-string inputs
  // such as [1] and 42 pass through trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"", "{}"},
      {" \n", "{}"},
      {"null", "{}"},
      {" null ", "{}"},
      {R"( {"a":1} )", R"({"a":1})"},
      {"[1]", "[1]"},
      {"42", "42"},
      {R"("")", "{}"},
      {R"(" \t ")", "{}"},
      {R"("null")", "null"},
      {R"("{\"phase\":\"file_analysis\"}")", R"({"phase":"file_analysis"})"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto got = normalizeToolArguments(in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // An unterminated JSON string fails the parse and gets the argument-string prefix.
  auto bad = normalizeToolArguments(R"("abc)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(),
              HasSubstr("decode tool arguments string: "));
}

// The input sets every known key and adds an unknown object, which the decode must ignore.
TEST(ToolEventsTest, ParsePhaseResultDecodesEveryField) {
  auto got = ParsePhaseResult(R"({
    "phase": "file_analysis", "file_path": "a.go", "phase_complete": true,
    "positive_notes": ["tidy"], "symbols_observed": ["F"],
    "context_requests": [{"type": "file", "value": "b.go", "reason": "r"}],
    "unknown": {"ignored": 1},
    "findings": [{
      "severity": "high", "category": "bug", "file_path": "a.go",
      "title": "T", "description": "D", "impact": "I", "suggested_fix": "S",
      "confidence": "high",
      "anchor": {"symbol": "F", "near_text": "x :=", "fallback_near_text": "y",
                 "prefer_changed_line": true},
      "evidence": {"verified_files": ["a.go"], "gitnexus_queries": ["q"],
                   "notes": ["n"]}
    }]})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Phase, "file_analysis");
  EXPECT_EQ(got->FilePath, "a.go");
  EXPECT_TRUE(got->PhaseComplete);
  EXPECT_EQ(got->PositiveNotes, std::vector<std::string>{"tidy"});
  EXPECT_EQ(got->SymbolsSeen, std::vector<std::string>{"F"});
  ASSERT_EQ(got->ContextRequest.size(), 1u);
  EXPECT_EQ(got->ContextRequest[0].Reason, "r");
  ASSERT_EQ(got->Findings.size(), 1u);
  const Finding& f = got->Findings[0];
  EXPECT_EQ(f.Severity, "high");
  EXPECT_EQ(f.SuggestedFix, "S");
  EXPECT_EQ(f.Anchor.NearText, "x :=");
  EXPECT_EQ(f.Anchor.FallbackNearText, "y");
  EXPECT_TRUE(f.Anchor.PreferChangedLine);
  EXPECT_EQ(f.Evidence.GitNexusSearch, std::vector<std::string>{"q"});
  // Encoding round-trips and keeps the key order.
  EXPECT_TRUE(ToJSON(*got).dump().starts_with(
      R"({"phase":"file_analysis","file_path":"a.go","findings":[{"severity")"));
  // Decoding the encoded form and encoding it again must give the same JSON.
  auto again = ParsePhaseResult(ToJSON(*got).dump());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ToJSON(*again), ToJSON(*got));
}

TEST(ToolEventsTest, ParsePhaseResultErrorsAndEmptyFindings) {
  // A missing or null findings key gives an empty list, which is still encoded as [].
  for (const char* ok : {R"({"phase":"cross_file_analysis"})",
                         R"({"phase":"final_analysis","findings":null})"}) {
    auto got = ParsePhaseResult(ok);
    ASSERT_TRUE(got.has_value()) << ok;
    EXPECT_TRUE(got->Findings.empty());
    EXPECT_EQ(ToJSON(*got)["findings"], nlohmann::ordered_json::array());
  }
  // {} and a top-level null both lack a phase, and the invalid phase is quoted with its escape. A
  // wrong-kind title, findings given as an object, a text phase_complete and a JSON string as the
  // whole argument all fail at decode.
  const std::pair<const char*, const char*> bad[] = {
      {"{}", "phase result missing phase"},
      {"null", "phase result missing phase"},
      {R"({"phase":"review\n"})",
       R"(phase result has invalid phase: "review\n")"},
      {"{", "decode phase result arguments: "},
      {R"({"phase":"file_analysis","findings":[{"title":1}]})",
       "decode phase result arguments: "},
      {R"({"phase":"file_analysis","findings":{}})",
       "decode phase result arguments: "},
      {R"({"phase":"file_analysis","phase_complete":"yes"})",
       "decode phase result arguments: "},
      {R"("{}")", "decode phase result arguments: "},
  };
  for (const auto& [in, want] : bad) {
    SCOPED_TRACE(in);
    auto got = ParsePhaseResult(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr(want));
  }
}

// describeEvent empties on any decode trouble, including a non-text name. IsAgentEnd reads only
// the type, so the last row still counts as agent_end, and a line without a type describes as "".
TEST(ToolEventsTest, DescribeAndAgentEnd) {
  const struct {
    const char* line;
    const char* description;
    bool agent_end;
  } cases[] = {
      {R"({"type":"agent_end","messages":[]})", "agent_end", true},
      {R"({"type":"tool_call","name":"pr_report_phase_result"})",
       "tool: pr_report_phase_result", false},
      {R"({"type":"tool_call"})", "tool_call", false},
      {R"({"type":"turn_start","name":"ignored"})", "turn_start", false},
      {R"({"id":1})", "", false},
      {"not json", "", false},
      {R"({"type":"agent_end",)", "", false},
      {R"({"type":"agent_end","name":7})", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(describeEvent(c.line), c.description);
    EXPECT_EQ(IsAgentEnd(c.line), c.agent_end);
  }
}

// The wait reads most lines only through the quick scan; it must agree with
// the full decode on every line it does not send on to the full decode.
TEST(ToolEventsTest, QuickScanAgreesWithFullDecode) {
  // The lines cover nested "type" keys before the real one, spaces around the object and colon, a
  // null type, an array at top level, an update without its event and an empty object.
  const char* lines[] = {
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"x"},"message":{"content":[]}})",
      R"({"message":{"a":[1,2,{"type":"x"}]},"type":"message_update","assistantMessageEvent":{"partial":{"type":"y"},"type":"toolcall_end","toolCall":{"name":"t"}}})",
      R"({"type":"agent_start"})",
      R"(  {"type" : "turn_end" }  )",
      R"({"type":null})",
      R"([{"type":"x"}])",
      R"({"type":"message_update"})",
      R"({})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    ScannedLine scan = ScanLine(line);
    // Lines the scan declines are skipped here, since those go on to the full decode.
    if (!scan.scanned) continue;
    EXPECT_EQ(scan.type, describeEvent(line));
    auto call = ParseMessageUpdateToolCallEvent(line);
    // An error counts as toolcall_end too, because the scan must send such a line on to the full
    // decode just like a real call.
    bool full_toolcall_end =
        !call.has_value() || call->has_value();  // an error or a call
    EXPECT_EQ(scan.toolcall_end,
              scan.type == "message_update" && full_toolcall_end);
  }
  EXPECT_FALSE(ScanLine("not json").scanned);
}

TEST(ToolEventsTest, LineStartTellsUpdatesFromTheFirstBytes) {
  // The first 69 bytes end at the closing quote of "text_delta", so the inner type is settled. At
  // 68 bytes the value could still go on, so more is needed.
  const std::string update =
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"x"}})";
  struct Case {
    std::string head;
    bool whole;
    LineStart want;
  };
  // A complete line too short to tell, a toolcall_end, an escaped spelling, a space after the
  // brace, a key before the event and a different type are all kept for the full reading. A cut
  // "{" needs more bytes, while a first byte that cannot open an object is kept at once.
  const Case cases[] = {
      {update, true, LineStart::kUpdate},
      {update.substr(0, 69), false, LineStart::kUpdate},
      {update.substr(0, 68), false, LineStart::kNeedMore},
      {update.substr(0, 20), false, LineStart::kNeedMore},
      {update.substr(0, 20), true, LineStart::kKeep},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_end","toolCall":{}}})",
       true, LineStart::kKeep},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_end)",
       false, LineStart::kNeedMore},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall\u005fend"}})",
       true, LineStart::kKeep},
      {R"({ "type":"message_update","assistantMessageEvent":{"type":"text_delta"}})",
       true, LineStart::kKeep},
      {R"({"type":"message_update","message":{},"assistantMessageEvent":{"type":"text_delta"}})",
       true, LineStart::kKeep},
      {R"({"type":"agent_end","messages":[]})", true, LineStart::kKeep},
      {"{", false, LineStart::kNeedMore},
      {"x", false, LineStart::kKeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(ClassifyLineStart(c.head, c.whole), c.want);
    // What is taken for an update is one for the full reading too.
    if (c.want == LineStart::kUpdate && c.whole) {
      EXPECT_EQ(describeEvent(c.head), "message_update");
      EXPECT_FALSE(ScanLine(c.head).toolcall_end);
    }
  }
}

TEST(ToolEventsTest, AgentEndSeesFailedAttempt) {
  // The cases show that a later assistant message ending with stop clears an earlier error, while
  // a toolResult after the error does not.
  auto info = ParseAgentEnd(
      R"({"type":"agent_end","messages":[{"role":"user"},{"role":"assistant","stopReason":"error","errorMessage":"500"},{"role":"toolResult"}]})");
  EXPECT_TRUE(info.agent_end);
  EXPECT_TRUE(info.failed);
  info = ParseAgentEnd(
      R"({"type":"agent_end","messages":[{"role":"assistant","stopReason":"error"},{"role":"assistant","stopReason":"stop"}]})");
  EXPECT_TRUE(info.agent_end);
  EXPECT_FALSE(info.failed);
  EXPECT_FALSE(ParseAgentEnd(R"({"type":"turn_end"})").agent_end);
}

}  // namespace
}  // namespace pi
