/*
 * Reads event lines of the agent quickly. ScanLine uses an on-demand parser to take only the
 * top-level type, plus a message_update's inner event type. ClassifyLineStart compares a line's
 * first bytes with the one compact spelling of a streaming update. ParseAgentEnd decodes an
 * agent_end line in full to find whether its last assistant message stopped on an error. When
 * unsure, each function gives the cautious answer (not scanned, or kKeep), so the caller falls
 * back to the full reading.
 */
#include "pi/event_scan.h"

#include <simdjson.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pi {

using json = nlohmann::json;

// The in-place read below relies on lines built with kLinePadding spare bytes satisfying the
// parser. This check keeps the two constants in step.
static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

ScannedLine ScanLine(const std::string& line) {
  // The parser is reused across calls on the same thread and is never shared between threads. This
  // is what makes the function thread-safe.
  thread_local simdjson::ondemand::parser parser;
  ScannedLine out;
  simdjson::padded_string copy;
  simdjson::padded_string_view view;
  // The parser may read past the text. Reading in place is allowed only when the string's own
  // allocation already holds that many spare bytes. Otherwise the line is copied once, with
  // padding.
  if (line.capacity() >= line.size() + simdjson::SIMDJSON_PADDING) {
    view =
        simdjson::padded_string_view(line.data(), line.size(), line.capacity());
  } else {
    copy = simdjson::padded_string(line);
    view = copy;
  }
  simdjson::ondemand::document doc;
  // If the line is not JSON, or not an object, scanned stays false and the caller decodes the line
  // in full.
  if (parser.iterate(view).get(doc)) return out;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return out;
  simdjson::ondemand::value type_value;
  auto err = obj.find_field_unordered("type").get(type_value);
  // An object with no type counts as fully read: it is scanned, with an empty type.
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
    // Only toolcall_end sets the flag. Every other inner type leaves it false.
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
  // Only the part of the prefix that has arrived is compared. A short head that agrees so far then
  // asks for more bytes instead of being kept.
  size_t common = std::min(head.size(), kUpdate.size());
  if (head.substr(0, common) != kUpdate.substr(0, common))
    return LineStart::kKeep;
  if (head.size() < kUpdate.size())
    return whole ? LineStart::kKeep : LineStart::kNeedMore;
  std::string_view inner = head.substr(kUpdate.size());
  size_t quote = inner.find('"');
  if (quote == std::string_view::npos) {
    // If no closing quote appears within 32 bytes of the inner type, the line stops waiting for
    // more bytes and is kept.
    if (whole || inner.size() > kLongestInnerType) return LineStart::kKeep;
    return LineStart::kNeedMore;
  }
  // An escape inside the type would need a real decode.
  if (inner.substr(0, quote).find('\\') != std::string_view::npos)
    return LineStart::kKeep;
  // The comparison includes the closing quote. So "toolcall_end" is kept, while "toolcall_endX" is
  // still classified as an update.
  if (inner.substr(0, quote + 1) == kToolCallEnd) return LineStart::kKeep;
  return LineStart::kUpdate;
}

AgentEndInfo ParseAgentEnd(std::string_view line) {
  AgentEndInfo info;
  // Parsing without exceptions turns malformed text into a discarded value, which fails the object
  // check.
  json v = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return info;  // not JSON (discarded) or no envelope
  auto type = v.find("type");
  if (type == v.end() || !type->is_string() || *type != "agent_end") {
    return info;
  }
  info.agent_end = true;
  auto messages = v.find("messages");
  if (messages == v.end() || !messages->is_array()) return info;
  // Walks back from the last message. The first assistant message found decides failed, and stops
  // the walk. For example, [user, assistant with stopReason "error"] gives failed true, and an
  // assistant message with no stopReason gives false.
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
