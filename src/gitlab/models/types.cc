/*
 * Builds the JSON bodies for inline discussions. ordered_json keeps keys in insertion order, so
 * position comes before body and the position's keys follow the order written below.
 */
#include "gitlab/models/types.h"

namespace gitlab::models {

nlohmann::ordered_json ToJSON(const GitLabPosition& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["position_type"] = p.PositionType;
  j["base_sha"] = p.BaseSHA;
  j["start_sha"] = p.StartSHA;
  j["head_sha"] = p.HeadSHA;
  if (!p.OldPath.empty()) j["old_path"] = p.OldPath;
  if (!p.NewPath.empty()) j["new_path"] = p.NewPath;
  // A line that is present is written even when it is 0; only an absent line is left out.
  if (p.OldLine) j["old_line"] = *p.OldLine;
  if (p.NewLine) j["new_line"] = *p.NewLine;
  return j;
}

nlohmann::ordered_json ToJSON(const InlineDiscussionPayload& payload) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["position"] = ToJSON(payload.Position);
  j["body"] = payload.Body;
  return j;
}

}  // namespace gitlab::models
