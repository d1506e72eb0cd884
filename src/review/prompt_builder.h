// How the review engine asks for its three kinds of prompt, and the one
// implementation that renders them with the Pi agent's stored templates.
// Builders hold no state and may be called from any thread.
#ifndef ORVIK_REVIEW_PROMPT_BUILDER_H_
#define ORVIK_REVIEW_PROMPT_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pi/rpc_client.h"
#include "scm/types.h"

namespace review {

class PromptBuilder {
 public:
  virtual ~PromptBuilder() = default;
  virtual pi::PromptMessage BuildCrossFile(const std::string& message) = 0;
  virtual base::Result<pi::PromptMessage> BuildFileAnalysis(
      const std::shared_ptr<scm::Review>& review, int64_t mrNumber,
      const std::string& filePath, const std::string& diff,
      const std::string& content,
      const std::vector<std::string>& checklist) = 0;
  virtual base::Result<pi::PromptMessage> BuildOverview(
      const std::shared_ptr<scm::Review>& review, int64_t mrNumber,
      int64_t commentCount) = 0;
};

// Forwards every call, unchanged, to the Pi prompt builders.
class PiPromptBuilder : public PromptBuilder {
 public:
  pi::PromptMessage BuildCrossFile(const std::string& message) override;
  base::Result<pi::PromptMessage> BuildFileAnalysis(
      const std::shared_ptr<scm::Review>& review, int64_t mrNumber,
      const std::string& filePath, const std::string& diff,
      const std::string& content,
      const std::vector<std::string>& checklist) override;
  base::Result<pi::PromptMessage> BuildOverview(
      const std::shared_ptr<scm::Review>& review, int64_t mrNumber,
      int64_t commentCount) override;
};

}  // namespace review

#endif  // ORVIK_REVIEW_PROMPT_BUILDER_H_
