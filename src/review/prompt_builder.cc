/*
 * Implements each PromptBuilder call by handing its arguments straight to the matching pi template
 * function.
 */
#include "review/prompt_builder.h"

#include "pi/prompt_templates.h"

namespace review {

pi::PromptMessage PiPromptBuilder::BuildCrossFile(const std::string& message) {
  return pi::BuildCrossFileAnalysisPrompt(message);
}

base::Result<pi::PromptMessage> PiPromptBuilder::BuildFileAnalysis(
    const std::shared_ptr<scm::Review>& review, int64_t mrNumber,
    const std::string& filePath, const std::string& diff,
    const std::string& content, const std::vector<std::string>& checklist) {
  // The pi function gets a plain pointer; the caller's shared_ptr keeps the review alive for the
  // length of the call.
  return pi::BuildFileAnalysisPromptSCM(review.get(), mrNumber, filePath, diff,
                                        content, checklist);
}

base::Result<pi::PromptMessage> PiPromptBuilder::BuildOverview(
    const std::shared_ptr<scm::Review>& review, int64_t mrNumber,
    int64_t commentCount) {
  return pi::BuildMROverviewPromptSCM(review.get(), mrNumber, commentCount);
}

}  // namespace review
