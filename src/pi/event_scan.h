// The fast path of the event stream: reading only what a line's handling
// needs (its type, the inner type of a message_update) without decoding the
// rest, and decoding agent_end lines once for both checks the turn needs.
// Pure functions; thread-safe (each thread keeps its own parser).
#ifndef ORVIK_PI_EVENT_SCAN_H_
#define ORVIK_PI_EVENT_SCAN_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace pi {

// Spare bytes the quick reader needs after a line's text (the JSON parser
// reads ahead in blocks). Lines built with this much spare capacity are read
// in place.
inline constexpr size_t kLinePadding = 64;

struct ScannedLine {
  // False when the quick read failed; callers then take the full decode.
  bool scanned = false;
  std::string type;
  // A message_update whose assistantMessageEvent type is "toolcall_end".
  bool toolcall_end = false;
};

// Reads a line's type (and, for message_update, the inner event type).
// Lines built by the reader carry spare capacity for the parser's padding;
// other lines are copied.
ScannedLine ScanLine(const std::string& line);

// What the first bytes of a line tell about it, before the rest is read.
enum class LineStart {
  kNeedMore,  // too few bytes yet to tell
  kKeep,      // handle the line in full
  // A streaming update of the agent's answer (a message_update whose event
  // is not the end of a tool call): only its type matters, and it is known.
  kUpdate,
};

// Classifies a line from `head`, its first bytes (`whole` when `head` is the
// entire line). Only the exact form the agent prints is recognised as an
// update; any other spelling is kept for the full reading.
LineStart ClassifyLineStart(std::string_view head, bool whole);

struct AgentEndInfo {
  bool agent_end = false;
  // The last assistant message of the turn has stopReason "error": a retry
  // of the turn may follow.
  bool failed = false;
};

AgentEndInfo ParseAgentEnd(std::string_view line);

}  // namespace pi

#endif  // ORVIK_PI_EVENT_SCAN_H_
