// The incremental review's decision: when our last summary on the change
// names a head that is still part of the change's history, and the base is
// the same, only the files changed since that head need the agent again.
// Otherwise every file is reviewed, and one progress line says why. Main
// thread only; the comparison is one or two requests to the server.
#ifndef ORVIK_CMD_INCREMENTAL_H_
#define ORVIK_CMD_INCREMENTAL_H_

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "scm/history.h"
#include "scm/types.h"

namespace cmd {

struct IncrementalScope {
  // The change's files to analyse; nothing: every file.
  std::optional<std::vector<std::string>> Files;
  // The progress line that says which files and why.
  std::string Line;
};

// `comments` are the change's comments; only those `self` wrote are read.
// `history` may be null (a client that cannot compare commits).
IncrementalScope PlanIncremental(const base::Context& ctx,
                                 scm::ReviewHistory* history,
                                 const scm::ReviewRef& ref,
                                 const scm::Review& review,
                                 const std::vector<scm::Change>& changes,
                                 const std::vector<scm::Comment>& comments,
                                 const scm::User& self);

}  // namespace cmd

#endif  // ORVIK_CMD_INCREMENTAL_H_
