/*
 * Decodes the agent's JSON event lines into normalised tool-call records and decodes the arguments
 * of the phase-result tool, then encodes both back with a fixed key order. Every line is first
 * parsed and its envelope read: an object whose "type" is text or null. The type then picks one
 * shape function (toolCallFrom, toolExecutionStartFrom, messageUpdateFrom) that reads its own keys
 * through a base::JSONReader using the shared kWording rules, and a decode error is reported
 * through the reader's Done. Arguments from execution-start and message-update lines go through
 * normalizeToolArguments, while tool_call lines keep their raw JSON text. The only state is
 * constant tables.
 */
#include "pi/tool_events.h"

#include <fmt/format.h>

#include <array>

#include "base/json_read.h"
#include "base/quote.h"
#include "base/text.h"

namespace pi {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The only phase names IsValidPhase accepts; matching is exact and case-sensitive.
constexpr std::array<std::string_view, 3> kValidPhases = {
    "file_analysis", "cross_file_analysis", "final_analysis"};

// The decoding rules of the agent's records: a missing key or null leaves the
// field empty, a value of another JSON type fails the decode.
constexpr base::JSONWording kWording{
    .verb = "cannot decode", .bool_kind = "bool", .index_elements = true};

// Turns the library's parse exceptions into an error result, so callers of this file see no
// exceptions from parsing.
base::Result<json> parseLine(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

// Raw JSON of a key: empty when missing, "null" for null.
std::string getRaw(const json& obj, const char* key) {
  // Compact form with invalid UTF-8 replaced rather than throwing. An object gives `{"a":1}`, and
  // a string gives its JSON text with the quotes, for example `"x"`.
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// The fields' prefix, built by decodeFinding, carries the path into the record, so a decode error
// names the nested key.
void decodeAnchor(base::JSONFields f, Anchor* out) {
  f.Str("symbol", &out->Symbol);
  f.Str("near_text", &out->NearText);
  f.Str("fallback_near_text", &out->FallbackNearText);
  f.Bool("prefer_changed_line", &out->PreferChangedLine);
}

void decodeEvidence(base::JSONFields f, Evidence* out) {
  f.StrList("verified_files", &out->VerifiedFiles);
  f.StrList("gitnexus_queries", &out->GitNexusSearch);
  f.StrList("notes", &out->Notes);
}

// The text fields are read through a table of member pointers, in the order of kTexts.
void decodeFinding(base::JSONReader& r, const json& v, const std::string& where,
                   Finding* out) {
  struct TextField {
    const char* key;
    std::string Finding::*field;
  };
  static constexpr TextField kTexts[] = {
      {"severity", &Finding::Severity},
      {"category", &Finding::Category},
      {"file_path", &Finding::FilePath},
      {"title", &Finding::Title},
      {"description", &Finding::Description},
      {"impact", &Finding::Impact},
      {"suggested_fix", &Finding::SuggestedFix},
      {"confidence", &Finding::Confidence},
  };
  base::JSONFields f = r.Fields(v, where + ".");
  for (const TextField& t : kTexts) f.Str(t.key, &(out->*t.field));
  // The nested records are decoded only when Object hands back an object to read.
  if (const json* anchor = f.Object("anchor")) {
    decodeAnchor(r.Fields(*anchor, where + ".anchor."), &out->Anchor);
  }
  if (const json* evidence = f.Object("evidence")) {
    decodeEvidence(r.Fields(*evidence, where + ".evidence."), &out->Evidence);
  }
}

// The top value must be an object for the reader. The tests show that a top-level null decodes as
// an empty record, which ParsePhaseResult then rejects for the missing phase.
base::Status decodePhaseResult(const json& v, PhaseResult* out) {
  base::JSONReader r(kWording);
  if (!r.Object(v, "arguments", "object")) return r.Done();
  base::JSONFields f = r.Fields(v, "");
  f.Str("phase", &out->Phase);
  f.Str("file_path", &out->FilePath);
  if (const json* findings = f.Array("findings", "array")) {
    out->Findings.reserve(findings->size());
    // The loop stops at the first recorded error, since Done will fail the whole decode anyway.
    for (size_t i = 0; i < findings->size() && r.ok(); ++i) {
      const json& item = (*findings)[i];
      std::string where = fmt::format("findings[{}]", i);
      Finding finding;
      if (r.Object(item, where, "object")) {
        decodeFinding(r, item, where, &finding);
      }
      // An entry is pushed even when the item was not an object. That item's error already makes
      // Done fail, so the list is never returned in that state.
      out->Findings.push_back(std::move(finding));
    }
  }
  f.StrList("positive_notes", &out->PositiveNotes);
  if (const json* requests = f.Array("context_requests", "array")) {
    for (size_t i = 0; i < requests->size() && r.ok(); ++i) {
      const json& item = (*requests)[i];
      std::string where = fmt::format("context_requests[{}]", i);
      pi::ContextRequest request;
      if (r.Object(item, where, "object")) {
        base::JSONFields rf = r.Fields(item, where + ".");
        rf.Str("type", &request.Type);
        rf.Str("value", &request.Value);
        rf.Str("reason", &request.Reason);
      }
      out->ContextRequest.push_back(std::move(request));
    }
  }
  f.StrList("symbols_observed", &out->SymbolsSeen);
  f.Bool("phase_complete", &out->PhaseComplete);
  return r.Done();
}

// The envelope's type; the line must be JSON and `type` text or null.
base::Result<std::string> envelopeType(const json& v) {
  std::string type;
  base::JSONReader r(kWording);
  // A line that is not an object leaves `type` empty, and any error it records is returned by
  // Done.
  if (r.Object(v, "envelope", "object")) r.Fields(v, "").Str("type", &type);
  ORVIK_TRY(r.Done());
  return type;
}

using CallResult = base::Result<std::optional<ToolCallEvent>>;

// The arguments are not normalised here: a JSON string stays quoted, and a missing key gives "".
CallResult toolCallFrom(const json& v) {
  ToolCallEvent call;
  base::JSONReader r(kWording);
  base::JSONFields f = r.Fields(v, "");
  f.Str("id", &call.ID);
  f.Str("type", &call.Type);
  f.Str("name", &call.Name);
  if (auto st = r.Done(); !st)
    return base::Fail(base::Error::Wrap("decode tool_call event", st.error()));
  // Read after the decode check, straight from the raw JSON, so any kind of value is accepted.
  call.Arguments = getRaw(v, "arguments");
  return call;
}

CallResult toolExecutionStartFrom(const json& v) {
  std::string id, name;
  base::JSONReader r(kWording);
  base::JSONFields f = r.Fields(v, "");
  f.Str("toolCallId", &id);
  f.Str("toolName", &name);
  if (auto st = r.Done(); !st)
    return base::Fail(
        base::Error::Wrap("decode tool_execution_start event", st.error()));
  // Unlike toolCallFrom, a name is required; an empty id is allowed.
  if (name.empty()) return base::Fail("tool_execution_start missing toolName");
  auto args = normalizeToolArguments(getRaw(v, "args"));
  if (!args) return base::Fail(args.error());
  return ToolCallEvent{std::move(id), "tool_call", std::move(name),
                       std::move(*args)};
}

CallResult messageUpdateFrom(const json& v) {
  std::string inner_type, id, name;
  const json* tool_call = nullptr;
  base::JSONReader r(kWording);
  // A missing or null assistantMessageEvent leaves the inner type empty, which yields no call
  // below.
  if (const json* event = r.Fields(v, "").Object("assistantMessageEvent")) {
    base::JSONFields f = r.Fields(*event, "assistantMessageEvent.");
    f.Str("type", &inner_type);
    tool_call = f.Object("toolCall");
  }
  if (tool_call != nullptr) {
    base::JSONFields f = r.Fields(*tool_call, "toolCall.");
    f.Str("id", &id);
    f.Str("name", &name);
  }
  // Decode errors are checked before the inner type, so a malformed non-toolcall_end update still
  // fails.
  if (auto st = r.Done(); !st)
    return base::Fail(
        base::Error::Wrap("decode message_update event", st.error()));
  // Only a toolcall_end is a finished call. Other inner types give no call even when they carry a
  // complete toolCall.
  if (inner_type != "toolcall_end") return std::optional<ToolCallEvent>();
  if (name.empty())
    return base::Fail("message_update toolcall_end missing toolCall.name");
  auto args = normalizeToolArguments(
      tool_call != nullptr ? getRaw(*tool_call, "arguments") : "");
  if (!args) return base::Fail(args.error());
  return ToolCallEvent{std::move(id), "tool_call", std::move(name),
                       std::move(*args)};
}

// A line decoded once, with its envelope's type.
struct Envelope {
  json value;
  std::string type;
};

// Both a parse failure and a bad envelope are wrapped with "decode rpc event envelope".
base::Result<Envelope> decodeEnvelope(std::string_view line) {
  auto v = parseLine(line);
  if (!v)
    return base::Fail(
        base::Error::Wrap("decode rpc event envelope", v.error()));
  auto type = envelopeType(*v);
  if (!type)
    return base::Fail(
        base::Error::Wrap("decode rpc event envelope", type.error()));
  return Envelope{std::move(*v), std::move(*type)};
}

// Hands the decoded line to `shape` when the envelope's type is `want`.
template <typename Shape>
CallResult parseShape(std::string_view line, std::string_view want,
                      Shape shape) {
  auto envelope = decodeEnvelope(line);
  if (!envelope) return base::Fail(envelope.error());
  // A line of another type is no call, but a line whose envelope cannot be decoded is still an
  // error.
  if (envelope->type != want) return std::optional<ToolCallEvent>();
  return shape(envelope->value);
}

}  // namespace

bool IsValidPhase(std::string_view phase) {
  for (std::string_view p : kValidPhases)
    if (p == phase) return true;
  return false;
}

CallResult ParseToolCallEvent(std::string_view line) {
  return parseShape(line, "tool_call", toolCallFrom);
}

CallResult ParseToolExecutionStartEvent(std::string_view line) {
  return parseShape(line, "tool_execution_start", toolExecutionStartFrom);
}

CallResult ParseMessageUpdateToolCallEvent(std::string_view line) {
  return parseShape(line, "message_update", messageUpdateFrom);
}

CallResult ParseAnyToolCallEvent(std::string_view line) {
  // One decode serves all three shapes: a line has one type, so at most one
  // of them can answer with a call or a shape error.
  auto envelope = decodeEnvelope(line);
  if (!envelope) return base::Fail(envelope.error());
  const json& v = envelope->value;
  // The type decides the single shape function that runs; unknown types give no call.
  if (envelope->type == "tool_call") return toolCallFrom(v);
  if (envelope->type == "tool_execution_start")
    return toolExecutionStartFrom(v);
  if (envelope->type == "message_update") return messageUpdateFrom(v);
  return std::optional<ToolCallEvent>();
}

// Examples: "", " null " and "\"  \"" give "{}". "[1]" and "42" are returned trimmed without
// parsing. "\"{\\\"a\\\":1}\"" gives {"a":1}. "\"null\"" gives "null", because only an outer null
// becomes "{}".
base::Result<std::string> normalizeToolArguments(std::string_view raw) {
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty() || trimmed == "null") return std::string("{}");
  // Only text that starts as a JSON string is parsed, so it can be unwrapped.
  if (trimmed.front() != '"') return std::string(trimmed);
  auto v = parseLine(trimmed);
  if (v && !v->is_string())
    v = base::Fail(base::JSONTypeError(kWording, *v, "arguments", "string"));
  if (!v)
    return base::Fail(
        base::Error::Wrap("decode tool arguments string", v.error()));
  // The value was checked to be a string above, so get_ref cannot fail here.
  std::string_view inner = base::TrimSpace(v->get_ref<const std::string&>());
  if (inner.empty()) return std::string("{}");
  return std::string(inner);
}

// Parse and decode failures share the "decode phase result arguments" prefix, and the phase checks
// run only after a clean decode.
base::Result<PhaseResult> ParsePhaseResult(std::string_view raw) {
  PhaseResult result;
  auto v = parseLine(raw);
  base::Status decoded =
      v ? decodePhaseResult(*v, &result) : base::Status(base::Fail(v.error()));
  if (!decoded)
    return base::Fail(
        base::Error::Wrap("decode phase result arguments", decoded.error()));
  if (result.Phase.empty()) return base::Fail("phase result missing phase");
  // The phase is quoted in the message, so a phase such as "review\n" shows its control
  // characters.
  if (!IsValidPhase(result.Phase))
    return base::Fail("phase result has invalid phase: " +
                      base::Quote(result.Phase));
  return result;
}

// Only the envelope is read, so other keys of the wrong kind do not stop a line from counting as
// agent_end.
bool IsAgentEnd(std::string_view line) {
  auto v = parseLine(line);
  if (!v) return false;
  auto type = envelopeType(*v);
  return type && *type == "agent_end";
}

std::string describeEvent(std::string_view line) {
  auto v = parseLine(line);
  if (!v) return "";
  auto type = envelopeType(*v);
  if (!type) return "";
  std::string name;
  base::JSONReader r(kWording);
  // "name" is decoded for every type, so a non-text name empties the description even for types
  // other than tool_call.
  r.Fields(*v, "").Str("name", &name);
  if (!r.ok()) return "";
  if (*type == "tool_call" && !name.empty()) return "tool: " + name;
  return *type;
}

// Keys are inserted in record order, which ordered_json keeps. symbol, fallback_near_text and
// empty evidence lists are left out, while near_text, prefer_changed_line and the evidence object
// (possibly {}) are always written.
ordered_json ToJSON(const Finding& f) {
  ordered_json anchor = ordered_json::object();
  if (!f.Anchor.Symbol.empty()) anchor["symbol"] = f.Anchor.Symbol;
  anchor["near_text"] = f.Anchor.NearText;
  if (!f.Anchor.FallbackNearText.empty())
    anchor["fallback_near_text"] = f.Anchor.FallbackNearText;
  anchor["prefer_changed_line"] = f.Anchor.PreferChangedLine;
  ordered_json evidence = ordered_json::object();
  if (!f.Evidence.VerifiedFiles.empty())
    evidence["verified_files"] = f.Evidence.VerifiedFiles;
  if (!f.Evidence.GitNexusSearch.empty())
    evidence["gitnexus_queries"] = f.Evidence.GitNexusSearch;
  if (!f.Evidence.Notes.empty()) evidence["notes"] = f.Evidence.Notes;
  ordered_json out = ordered_json::object();
  out["severity"] = f.Severity;
  out["category"] = f.Category;
  out["file_path"] = f.FilePath;
  out["title"] = f.Title;
  out["description"] = f.Description;
  out["impact"] = f.Impact;
  out["suggested_fix"] = f.SuggestedFix;
  out["anchor"] = std::move(anchor);
  out["confidence"] = f.Confidence;
  out["evidence"] = std::move(evidence);
  return out;
}

// "findings" is always written, as [] when there are none, while empty file paths, notes, requests
// and symbol lists are left out.
ordered_json ToJSON(const PhaseResult& r) {
  ordered_json out = ordered_json::object();
  out["phase"] = r.Phase;
  if (!r.FilePath.empty()) out["file_path"] = r.FilePath;
  ordered_json findings = ordered_json::array();
  for (const Finding& f : r.Findings) findings.push_back(ToJSON(f));
  out["findings"] = std::move(findings);
  if (!r.PositiveNotes.empty()) out["positive_notes"] = r.PositiveNotes;
  if (!r.ContextRequest.empty()) {
    ordered_json requests = ordered_json::array();
    for (const pi::ContextRequest& c : r.ContextRequest)
      requests.push_back(
          {{"type", c.Type}, {"value", c.Value}, {"reason", c.Reason}});
    out["context_requests"] = std::move(requests);
  }
  if (!r.SymbolsSeen.empty()) out["symbols_observed"] = r.SymbolsSeen;
  out["phase_complete"] = r.PhaseComplete;
  return out;
}

ordered_json ToJSON(const ToolCallEvent& e) {
  ordered_json out = ordered_json::object();
  if (!e.ID.empty()) out["id"] = e.ID;
  out["type"] = e.Type;
  out["name"] = e.Name;
  // Raw text that is not JSON cannot be embedded as a value; keep it as text.
  ordered_json args = ordered_json::parse(
      e.Arguments.empty() ? "null" : e.Arguments, nullptr, false);
  out["arguments"] = args.is_discarded() ? ordered_json(e.Arguments) : args;
  return out;
}

}  // namespace pi
