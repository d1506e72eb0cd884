// Decoding of the server's JSON into the records of types.h and encoding of
// the review payload. Absent keys and null leave a field empty; a value of
// another JSON type fails the whole answer. Internal to the client.
#ifndef ORVIK_FORGEJO_WIRE_H_
#define ORVIK_FORGEJO_WIRE_H_

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "forgejo/types.h"

namespace forgejo {

base::Status DecodePullRequest(const nlohmann::json& j, PullRequest& out);
base::Status DecodeChangedFiles(const nlohmann::json& j,
                                std::vector<ChangedFile>& out);
base::Status DecodeExistingComment(const nlohmann::json& j,
                                   ExistingComment& out);
base::Status DecodeExistingComments(const nlohmann::json& j,
                                    std::vector<ExistingComment>& out);
base::Status DecodePullReview(const nlohmann::json& j, PullReview& out);
base::Status decodePullReviews(const nlohmann::json& j,
                               std::vector<PullReview>& out);
base::Status decodePullReviewComments(const nlohmann::json& j,
                                      std::vector<PullReviewComment>& out);
base::Status decodeUserRecord(const nlohmann::json& j, User& out);
base::Status decodeCompare(const nlohmann::json& j, Compare& out);

// Keys in the records' order; absent positions and an empty body left out.
nlohmann::ordered_json EncodePayload(const CreatePullReviewPayload& payload);

// The first JSON value of `body`. Empty or blank text fails with "EOF".
base::Result<nlohmann::json> ParseFirstValue(std::string_view body);

}  // namespace forgejo

#endif  // ORVIK_FORGEJO_WIRE_H_
