// Reading one file of the change's repository at a branch, so that settings
// the repository keeps for itself can be taken from the branch the change
// goes into. Both provider clients implement it beside scm::Client; like the
// client, an implementation is used by one thread at a time.
#ifndef ORVIK_SCM_REPOSITORY_FILES_H_
#define ORVIK_SCM_REPOSITORY_FILES_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "scm/types.h"

namespace scm {

class RepositoryFiles {
 public:
  virtual ~RepositoryFiles() = default;

  // The raw bytes of `path` on `branch` of the change's repository. Nothing
  // when the server answers 404 (no such file, or no such branch); any other
  // failure is an error.
  virtual base::Result<std::optional<std::string>> ReadFile(
      const base::Context& ctx, const ReviewRef& ref, std::string_view path,
      std::string_view branch) = 0;
};

}  // namespace scm

#endif  // ORVIK_SCM_REPOSITORY_FILES_H_
