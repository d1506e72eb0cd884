// The three prompts sent to the agent (overview, one per changed file,
// cross-file), rendered from templates stored in the executable. The
// templates are parsed once on first use; every function is thread-safe.
#ifndef ORVIK_PI_PROMPT_TEMPLATES_H_
#define ORVIK_PI_PROMPT_TEMPLATES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pi/rpc_client.h"
#include "scm/types.h"

namespace pi {

// `review` may be null ("review is required").
base::Result<PromptMessage> BuildMROverviewPromptSCM(const scm::Review* review,
                                                     int64_t mrNumber,
                                                     int64_t commentCount);

base::Result<PromptMessage> BuildFileAnalysisPromptSCM(
    const scm::Review* review, int64_t mrNumber, std::string_view filePath,
    std::string_view diffText, std::string_view fullContent,
    const std::vector<std::string>& checklist);

// An empty `message` is replaced by the default cross-file instruction.
PromptMessage BuildCrossFileAnalysisPrompt(std::string_view message);

// The review's title trimmed and cut to 200 bytes plus "..." when longer.
std::string describeReview(const scm::Review& review);

}  // namespace pi

#endif  // ORVIK_PI_PROMPT_TEMPLATES_H_
