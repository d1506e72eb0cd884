// The dry-run report: a short text on standard output, or the whole review
// result as an indented JSON document in a file. Runs on the main thread.
#ifndef ORVIK_CMD_OUTPUT_H_
#define ORVIK_CMD_OUTPUT_H_

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "cmd/living.h"
#include "review/reviewer.h"

namespace cmd {

// With an empty `outputPath` prints the text report to `out` (standard
// output by default) and always succeeds; otherwise writes the JSON document
// to the file, printing nothing. With `plan` (an incremental dry run) both
// also say what posting would do with our earlier findings.
base::Status outputDryRun(const review::ReviewResult& result,
                          const std::string& outputPath,
                          std::FILE* out = stdout,
                          const LivingPlan* plan = nullptr);

// Replaces the file at `path` with the JSON document of `result` (mode 0666
// before umask) in one rename: a failed or short write leaves any previous
// file as it was. Fails with "write output file: ...".
base::Status writeResultJSON(const review::ReviewResult& result,
                             const std::string& path);

// The JSON document of a result: field names as keys, in field order,
// absent values as null; with `plan`, "SinceLastReview" last.
nlohmann::ordered_json ResultJSON(const review::ReviewResult& result,
                                  const LivingPlan* plan = nullptr);

// The text report, with control characters shown as escapes; with `plan`,
// a "Since the last review" part last.
std::string FormatTextReport(const review::ReviewResult& result,
                             const LivingPlan* plan = nullptr);

}  // namespace cmd

#endif  // ORVIK_CMD_OUTPUT_H_
