// The agent's event lines and the phase results it reports through the tool
// pr_report_phase_result: the records, the line parsers and the argument
// decoding. Pure functions without state; thread-safe.
#ifndef ORVIK_PI_TOOL_EVENTS_H_
#define ORVIK_PI_TOOL_EVENTS_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pi {

inline constexpr std::string_view kPhaseResultTool = "pr_report_phase_result";

// The first thing decoded from every line.
struct EventEnvelope {
  std::string Type;  // "type"
};

// A tool call in normalised form, whichever shape it arrived in.
struct ToolCallEvent {
  std::string ID;         // "id", left out when empty
  std::string Type;       // "type", "tool_call"
  std::string Name;       // "name"
  std::string Arguments;  // "arguments", raw JSON text
};

struct Anchor {
  std::string Symbol;              // "symbol", left out when empty
  std::string NearText;            // "near_text"
  std::string FallbackNearText;    // "fallback_near_text", left out when empty
  bool PreferChangedLine = false;  // "prefer_changed_line"
};

struct Evidence {
  std::vector<std::string> VerifiedFiles;   // "verified_files"
  std::vector<std::string> GitNexusSearch;  // "gitnexus_queries"
  std::vector<std::string> Notes;           // "notes"
};

// One problem as the agent reports it; validated later by the review.
struct Finding {
  std::string Severity;      // "severity"
  std::string Category;      // "category"
  std::string FilePath;      // "file_path"
  std::string Title;         // "title"
  std::string Description;   // "description"
  std::string Impact;        // "impact"
  std::string SuggestedFix;  // "suggested_fix"
  pi::Anchor Anchor;         // "anchor"
  std::string Confidence;    // "confidence"
  pi::Evidence Evidence;     // "evidence"
};

struct ContextRequest {
  std::string Type;    // "type"
  std::string Value;   // "value"
  std::string Reason;  // "reason"
};

// The arguments of one pr_report_phase_result call.
struct PhaseResult {
  std::string Phase;                               // "phase"
  std::string FilePath;                            // "file_path"
  std::vector<Finding> Findings;                   // "findings"
  std::vector<std::string> PositiveNotes;          // "positive_notes"
  std::vector<pi::ContextRequest> ContextRequest;  // "context_requests"
  std::vector<std::string> SymbolsSeen;            // "symbols_observed"
  bool PhaseComplete = false;                      // "phase_complete"
};

// "file_analysis", "cross_file_analysis", "final_analysis".
bool IsValidPhase(std::string_view phase);

// Each parser: nullopt when the line is not a call of its shape; an error
// when the line is not JSON or the shape's keys do not decode.
base::Result<std::optional<ToolCallEvent>> ParseToolCallEvent(
    std::string_view line);
base::Result<std::optional<ToolCallEvent>> ParseToolExecutionStartEvent(
    std::string_view line);
base::Result<std::optional<ToolCallEvent>> ParseMessageUpdateToolCallEvent(
    std::string_view line);
// The three above in turn: the first call or error wins.
base::Result<std::optional<ToolCallEvent>> ParseAnyToolCallEvent(
    std::string_view line);

// Arguments sent as a JSON string are unwrapped; blank or null become "{}".
base::Result<std::string> normalizeToolArguments(std::string_view raw);

// Decodes and checks the tool's arguments.
base::Result<PhaseResult> ParsePhaseResult(std::string_view raw);

bool IsAgentEnd(std::string_view line);

// Progress text for a line: "tool: NAME" for a named tool_call, else its
// type; empty when the line does not decode.
std::string describeEvent(std::string_view line);

// The encoded forms, keys in record order with the left-out rules applied.
nlohmann::ordered_json ToJSON(const Finding& finding);
nlohmann::ordered_json ToJSON(const PhaseResult& result);
nlohmann::ordered_json ToJSON(const ToolCallEvent& event);

}  // namespace pi

#endif  // ORVIK_PI_TOOL_EVENTS_H_
