/*
 * Builds and reads the hidden markers that end review comments: a finding marker holds one
 * fingerprint, and a summary marker holds a one-line JSON record. Writers and readers share the
 * same prefixes and suffix. Every reader looks only at the trimmed last non-blank line of a body,
 * so a marker counts only when nothing but whitespace follows it. SummaryMarker caps and escapes
 * what it writes. ReadSummaryMarker applies the same cap again and drops entries it cannot use, so
 * a hand-edited record still reads as far as it can.
 */
#include "findings/markers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "findings/formatting.h"

namespace findings {
namespace {

constexpr std::string_view kFindingPrefix = "<!-- orvik-review:finding ";
constexpr std::string_view kSummaryPrefix = "<!-- orvik-review:summary ";
constexpr std::string_view kSuffix = " -->";

// The body's last non-blank line, trimmed.
std::string_view LastLine(std::string_view body) {
  // Trimming first removes trailing newlines, so a body ending in "marker\n" still gives the
  // marker line.
  body = base::TrimSpace(body);
  size_t nl = body.find_last_of('\n');
  return base::TrimSpace(nl == std::string_view::npos ? body
                                                      : body.substr(nl + 1));
}

// What stands between `prefix` and the closing " -->" of the last line.
std::optional<std::string_view> MarkerPayload(std::string_view body,
                                              std::string_view prefix) {
  std::string_view line = LastLine(body);
  // Both ends are checked on the trimmed line, so whitespace around the marker is allowed but any
  // other trailing text rejects it.
  if (!line.starts_with(prefix) || !line.ends_with(kSuffix)) {
    return std::nullopt;
  }
  line.remove_prefix(prefix.size());
  line.remove_suffix(kSuffix.size());
  return line;
}

bool IsFingerprint(std::string_view s) {
  // A fingerprint must be exactly 64 lower-case hex digits; upper-case digits are refused, so a
  // fingerprint has only one spelling.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string FindingMarker(std::string_view fingerprint) {
  return fmt::format("{}{}{}", kFindingPrefix, fingerprint, kSuffix);
}

std::string SummaryMarker(const SummaryRecord& record) {
  nlohmann::ordered_json doc = {{"v", record.Version},
                                {"head", record.HeadSHA},
                                {"base", record.BaseSHA}};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TrackedFinding& f : record.Findings) {
    // Findings beyond the cap are dropped rather than failing the call; for example, 310 findings
    // write the first 300.
    if (list.size() >= kMaxTrackedFindings) break;
    list.push_back({{"fp", f.Fingerprint},
                    {"path", f.Path},
                    {"sev", f.Severity},
                    {"title", truncate(f.Title, kMaxTrackedTitleLen)}});
  }
  doc["findings"] = std::move(list);
  // Angle brackets only occur inside strings; escaped there, no title can
  // close the comment early.
  std::string json = doc.dump(-1, ' ', false,
                              nlohmann::ordered_json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      escaped += "\\u003c";
    } else if (c == '>') {
      escaped += "\\u003e";
    } else {
      escaped += c;
    }
  }
  return fmt::format("{}{}{}", kSummaryPrefix, escaped, kSuffix);
}

std::optional<std::string> ReadFindingMarker(std::string_view body) {
  auto payload = MarkerPayload(body, kFindingPrefix);
  if (!payload || !IsFingerprint(*payload)) return std::nullopt;
  return std::string(*payload);
}

std::optional<SummaryRecord> ReadSummaryMarker(std::string_view body) {
  auto payload = MarkerPayload(body, kSummaryPrefix);
  if (!payload) return std::nullopt;
  // Parsing with exceptions off gives a discarded value on malformed input instead of throwing.
  auto doc = nlohmann::json::parse(*payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto str = [](const nlohmann::json& j, const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  auto version = doc.find("v");
  // The version must be an integer equal to kSummaryRecordVersion; a missing "v", or one held as a
  // string, also rejects the record.
  if (version == doc.end() || !version->is_number_integer() ||
      version->get<int>() != kSummaryRecordVersion) {
    return std::nullopt;
  }
  SummaryRecord out;
  // A missing or non-string head or base reads as empty rather than rejecting the record.
  out.HeadSHA = str(doc, "head");
  out.BaseSHA = str(doc, "base");
  auto list = doc.find("findings");
  if (list != doc.end() && list->is_array()) {
    for (const nlohmann::json& item : *list) {
      // Non-object items are skipped and do not count toward the cap; past the cap the loop keeps
      // going but adds nothing.
      if (!item.is_object() || out.Findings.size() >= kMaxTrackedFindings) {
        continue;
      }
      TrackedFinding f{str(item, "fp"), str(item, "path"), str(item, "sev"),
                       str(item, "title")};
      // An entry whose fingerprint is not 64 lower-case hex digits is dropped on its own; the rest
      // of the record is kept.
      if (IsFingerprint(f.Fingerprint)) out.Findings.push_back(std::move(f));
    }
  }
  return out;
}

bool HasMarker(std::string_view body) {
  // Only the shape is checked here: unlike the readers, this does not require the payload to be a
  // valid fingerprint or JSON.
  std::string_view line = LastLine(body);
  return (line.starts_with(kFindingPrefix) ||
          line.starts_with(kSummaryPrefix)) &&
         line.ends_with(kSuffix);
}

}  // namespace findings
