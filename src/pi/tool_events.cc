#include "pi/tool_events.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>

#include "base/quote.h"
#include "base/text.h"
#include "pi/event_scan.h"

namespace pi {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> kValidPhases = {
    "file_analysis", "cross_file_analysis", "final_analysis"};

// The decoding rules of the agent's records: a missing key or null leaves the
// field empty, a value of another JSON type fails the decode.
std::string kindName(const json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

base::Error typeError(const json& v, std::string_view where,
                      std::string_view want) {
  return base::Error(fmt::format("cannot decode {} into {} of type {}",
                                 kindName(v), where, want));
}

base::Result<json> parseLine(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Status getText(const json& obj, const char* key, std::string_view where,
                     std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(typeError(*it, where, "string"));
  *out = it->get_ref<const std::string&>();
  return base::Ok();
}

base::Status getBool(const json& obj, const char* key, std::string_view where,
                     bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Fail(typeError(*it, where, "bool"));
  *out = it->get<bool>();
  return base::Ok();
}

base::Status getTextList(const json& obj, const char* key,
                         std::string_view where,
                         std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail(typeError(*it, where, "[]string"));
  out->reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    const json& item = (*it)[i];
    if (item.is_null()) {
      out->emplace_back();
    } else if (item.is_string()) {
      out->push_back(item.get<std::string>());
    } else {
      return base::Fail(
          typeError(item, fmt::format("{}[{}]", where, i), "string"));
    }
  }
  return base::Ok();
}

// Raw JSON of a key: empty when missing, "null" for null.
std::string getRaw(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// An object-typed key: null/missing is an empty object, other types fail.
base::Result<const json*> getObject(const json& obj, const char* key,
                                    std::string_view where) {
  static const json kEmpty = json::object();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &kEmpty;
  if (!it->is_object()) return base::Fail(typeError(*it, where, "object"));
  return &*it;
}

base::Status decodeAnchor(const json& v, std::string_view where, Anchor* out) {
  ORVIK_TRY(
      getText(v, "symbol", fmt::format("{}.symbol", where), &out->Symbol));
  ORVIK_TRY(getText(v, "near_text", fmt::format("{}.near_text", where),
                    &out->NearText));
  ORVIK_TRY(getText(v, "fallback_near_text",
                    fmt::format("{}.fallback_near_text", where),
                    &out->FallbackNearText));
  ORVIK_TRY(getBool(v, "prefer_changed_line",
                    fmt::format("{}.prefer_changed_line", where),
                    &out->PreferChangedLine));
  return base::Ok();
}

base::Status decodeEvidence(const json& v, std::string_view where,
                            Evidence* out) {
  ORVIK_TRY(getTextList(v, "verified_files",
                        fmt::format("{}.verified_files", where),
                        &out->VerifiedFiles));
  ORVIK_TRY(getTextList(v, "gitnexus_queries",
                        fmt::format("{}.gitnexus_queries", where),
                        &out->GitNexusSearch));
  ORVIK_TRY(
      getTextList(v, "notes", fmt::format("{}.notes", where), &out->Notes));
  return base::Ok();
}

base::Status decodeFinding(const json& v, std::string_view where,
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
  for (const TextField& f : kTexts) {
    ORVIK_TRY(getText(v, f.key, fmt::format("{}.{}", where, f.key),
                      &(out->*f.field)));
  }
  std::string anchor_where = fmt::format("{}.anchor", where);
  auto anchor = getObject(v, "anchor", anchor_where);
  if (!anchor) return base::Fail(anchor.error());
  ORVIK_TRY(decodeAnchor(**anchor, anchor_where, &out->Anchor));
  std::string evidence_where = fmt::format("{}.evidence", where);
  auto evidence = getObject(v, "evidence", evidence_where);
  if (!evidence) return base::Fail(evidence.error());
  ORVIK_TRY(decodeEvidence(**evidence, evidence_where, &out->Evidence));
  return base::Ok();
}

base::Status decodePhaseResult(const json& v, PhaseResult* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(typeError(v, "arguments", "object"));
  ORVIK_TRY(getText(v, "phase", "phase", &out->Phase));
  ORVIK_TRY(getText(v, "file_path", "file_path", &out->FilePath));
  if (auto it = v.find("findings"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(typeError(*it, "findings", "array"));
    out->Findings.reserve(it->size());
    for (size_t i = 0; i < it->size(); ++i) {
      const json& item = (*it)[i];
      std::string where = fmt::format("findings[{}]", i);
      Finding finding;
      if (!item.is_null()) {
        if (!item.is_object())
          return base::Fail(typeError(item, where, "object"));
        ORVIK_TRY(decodeFinding(item, where, &finding));
      }
      out->Findings.push_back(std::move(finding));
    }
  }
  ORVIK_TRY(
      getTextList(v, "positive_notes", "positive_notes", &out->PositiveNotes));
  if (auto it = v.find("context_requests"); it != v.end() && !it->is_null()) {
    if (!it->is_array())
      return base::Fail(typeError(*it, "context_requests", "array"));
    for (size_t i = 0; i < it->size(); ++i) {
      const json& item = (*it)[i];
      std::string where = fmt::format("context_requests[{}]", i);
      pi::ContextRequest request;
      if (!item.is_null()) {
        if (!item.is_object())
          return base::Fail(typeError(item, where, "object"));
        ORVIK_TRY(getText(item, "type", where + ".type", &request.Type));
        ORVIK_TRY(getText(item, "value", where + ".value", &request.Value));
        ORVIK_TRY(getText(item, "reason", where + ".reason", &request.Reason));
      }
      out->ContextRequest.push_back(std::move(request));
    }
  }
  ORVIK_TRY(getTextList(v, "symbols_observed", "symbols_observed",
                        &out->SymbolsSeen));
  ORVIK_TRY(
      getBool(v, "phase_complete", "phase_complete", &out->PhaseComplete));
  return base::Ok();
}

// The envelope's type; the line must be JSON and `type` text or null.
base::Result<std::string> envelopeType(const json& v) {
  std::string type;
  if (v.is_null()) return type;
  if (!v.is_object()) return base::Fail(typeError(v, "envelope", "object"));
  ORVIK_TRY(getText(v, "type", "type", &type));
  return type;
}

using CallResult = base::Result<std::optional<ToolCallEvent>>;

CallResult toolCallFrom(const json& v) {
  ToolCallEvent call;
  auto decode = [&]() -> base::Status {
    ORVIK_TRY(getText(v, "id", "id", &call.ID));
    ORVIK_TRY(getText(v, "type", "type", &call.Type));
    ORVIK_TRY(getText(v, "name", "name", &call.Name));
    return base::Ok();
  };
  if (auto st = decode(); !st)
    return base::Fail(base::Error::Wrap("decode tool_call event", st.error()));
  call.Arguments = getRaw(v, "arguments");
  return call;
}

CallResult toolExecutionStartFrom(const json& v) {
  std::string id, name;
  auto decode = [&]() -> base::Status {
    ORVIK_TRY(getText(v, "toolCallId", "toolCallId", &id));
    ORVIK_TRY(getText(v, "toolName", "toolName", &name));
    return base::Ok();
  };
  if (auto st = decode(); !st)
    return base::Fail(
        base::Error::Wrap("decode tool_execution_start event", st.error()));
  if (name.empty()) return base::Fail("tool_execution_start missing toolName");
  auto args = normalizeToolArguments(getRaw(v, "args"));
  if (!args) return base::Fail(args.error());
  return ToolCallEvent{std::move(id), "tool_call", std::move(name),
                       std::move(*args)};
}

CallResult messageUpdateFrom(const json& v) {
  std::string inner_type, id, name;
  const json* tool_call = nullptr;
  auto decode = [&]() -> base::Status {
    auto event = getObject(v, "assistantMessageEvent", "assistantMessageEvent");
    if (!event) return base::Fail(event.error());
    ORVIK_TRY(
        getText(**event, "type", "assistantMessageEvent.type", &inner_type));
    auto call =
        getObject(**event, "toolCall", "assistantMessageEvent.toolCall");
    if (!call) return base::Fail(call.error());
    tool_call = *call;
    ORVIK_TRY(getText(*tool_call, "id", "toolCall.id", &id));
    ORVIK_TRY(getText(*tool_call, "name", "toolCall.name", &name));
    return base::Ok();
  };
  if (auto st = decode(); !st)
    return base::Fail(
        base::Error::Wrap("decode message_update event", st.error()));
  if (inner_type != "toolcall_end") return std::optional<ToolCallEvent>();
  if (name.empty())
    return base::Fail("message_update toolcall_end missing toolCall.name");
  auto args = normalizeToolArguments(getRaw(*tool_call, "arguments"));
  if (!args) return base::Fail(args.error());
  return ToolCallEvent{std::move(id), "tool_call", std::move(name),
                       std::move(*args)};
}

// Decodes the line once and hands the value to `shape` when the envelope's
// type is `want`.
template <typename Shape>
CallResult parseShape(std::string_view line, std::string_view want,
                      Shape shape) {
  auto v = parseLine(line);
  if (!v)
    return base::Fail(
        base::Error::Wrap("decode rpc event envelope", v.error()));
  auto type = envelopeType(*v);
  if (!type)
    return base::Fail(
        base::Error::Wrap("decode rpc event envelope", type.error()));
  if (*type != want) return std::optional<ToolCallEvent>();
  return shape(*v);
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
  auto v = parseLine(line);
  if (!v)
    return base::Fail(
        base::Error::Wrap("decode rpc event envelope", v.error()));
  auto type = envelopeType(*v);
  if (!type)
    return base::Fail(
        base::Error::Wrap("decode rpc event envelope", type.error()));
  if (*type == "tool_call") return toolCallFrom(*v);
  if (*type == "tool_execution_start") return toolExecutionStartFrom(*v);
  if (*type == "message_update") return messageUpdateFrom(*v);
  return std::optional<ToolCallEvent>();
}

base::Result<std::string> normalizeToolArguments(std::string_view raw) {
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty() || trimmed == "null") return std::string("{}");
  if (trimmed.front() != '"') return std::string(trimmed);
  auto v = parseLine(trimmed);
  if (v && !v->is_string())
    v = base::Fail(typeError(*v, "arguments", "string"));
  if (!v)
    return base::Fail(
        base::Error::Wrap("decode tool arguments string", v.error()));
  std::string_view inner = base::TrimSpace(v->get_ref<const std::string&>());
  if (inner.empty()) return std::string("{}");
  return std::string(inner);
}

base::Result<PhaseResult> ParsePhaseResult(std::string_view raw) {
  PhaseResult result;
  auto v = parseLine(raw);
  base::Status decoded =
      v ? decodePhaseResult(*v, &result) : base::Status(base::Fail(v.error()));
  if (!decoded)
    return base::Fail(
        base::Error::Wrap("decode phase result arguments", decoded.error()));
  if (result.Phase.empty()) return base::Fail("phase result missing phase");
  if (!IsValidPhase(result.Phase))
    return base::Fail("phase result has invalid phase: " +
                      base::Quote(result.Phase));
  return result;
}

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
  if (v->is_object() && !getText(*v, "name", "name", &name)) return "";
  if (*type == "tool_call" && !name.empty()) return "tool: " + name;
  return *type;
}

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

// ---- fast path -------------------------------------------------------------

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

ScannedLine ScanLine(const std::string& line) {
  thread_local simdjson::ondemand::parser parser;
  ScannedLine out;
  simdjson::padded_string copy;
  simdjson::padded_string_view view;
  if (line.capacity() >= line.size() + simdjson::SIMDJSON_PADDING) {
    view =
        simdjson::padded_string_view(line.data(), line.size(), line.capacity());
  } else {
    copy = simdjson::padded_string(line);
    view = copy;
  }
  simdjson::ondemand::document doc;
  if (parser.iterate(view).get(doc)) return out;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return out;
  simdjson::ondemand::value type_value;
  auto err = obj.find_field_unordered("type").get(type_value);
  if (err == simdjson::NO_SUCH_FIELD) {
    out.scanned = true;
    return out;
  }
  if (err) return out;
  std::string_view type;
  if (type_value.get_string().get(type)) return out;  // null or not text
  out.type.assign(type);
  if (type == "message_update") {
    simdjson::ondemand::object event;
    if (obj.find_field_unordered("assistantMessageEvent")
            .get_object()
            .get(event))
      return out;  // missing or odd: let the full decode judge it
    std::string_view inner;
    if (event.find_field_unordered("type").get_string().get(inner)) return out;
    out.toolcall_end = inner == "toolcall_end";
  }
  out.scanned = true;
  return out;
}

LineStart ClassifyLineStart(std::string_view head, bool whole) {
  // The agent writes compact JSON with these keys first.
  constexpr std::string_view kUpdate =
      R"({"type":"message_update","assistantMessageEvent":{"type":")";
  constexpr std::string_view kToolCallEnd = "toolcall_end\"";
  constexpr size_t kLongestInnerType = 32;
  size_t common = std::min(head.size(), kUpdate.size());
  if (head.substr(0, common) != kUpdate.substr(0, common))
    return LineStart::kKeep;
  if (head.size() < kUpdate.size())
    return whole ? LineStart::kKeep : LineStart::kNeedMore;
  std::string_view inner = head.substr(kUpdate.size());
  size_t quote = inner.find('"');
  if (quote == std::string_view::npos) {
    if (whole || inner.size() > kLongestInnerType) return LineStart::kKeep;
    return LineStart::kNeedMore;
  }
  // An escape inside the type would need a real decode.
  if (inner.substr(0, quote).find('\\') != std::string_view::npos)
    return LineStart::kKeep;
  if (inner.substr(0, quote + 1) == kToolCallEnd) return LineStart::kKeep;
  return LineStart::kUpdate;
}

AgentEndInfo ParseAgentEnd(std::string_view line) {
  AgentEndInfo info;
  auto v = parseLine(line);
  if (!v) return info;
  auto type = envelopeType(*v);
  if (!type || *type != "agent_end") return info;
  info.agent_end = true;
  auto messages = v->find("messages");
  if (messages == v->end() || !messages->is_array()) return info;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || *role != "assistant") continue;
    auto stop = it->find("stopReason");
    info.failed = stop != it->end() && *stop == "error";
    break;
  }
  return info;
}

}  // namespace pi
