// Publishing a review result on the change: one inline comment per postable
// finding not posted before, through the concrete GitLab or Forgejo client,
// then the one summary comment, then one status line. Strictly sequential, on
// the main thread; every request ends with the caller's context (the posting
// deadline, or the run being stopped).
#ifndef ORVIK_CMD_POST_H_
#define ORVIK_CMD_POST_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "findings/finding.h"
#include "forgejo/client.h"
#include "gitlab/client.h"
#include "review/reviewer.h"
#include "scm/types.h"

namespace cmd {

// The anchor score below which a finding is not posted inline unless the
// configuration says otherwise.
inline constexpr int64_t kDefaultAnchorMinScore = 80;

// The least severity and confidence a finding needs for an inline comment;
// empty means no threshold. Severities are ranked critical > high > medium >
// low > nit, confidences high > medium > low (case-insensitive; any other
// confidence text is below every confidence threshold).
struct InlineThresholds {
  std::string MinSeverity;
  std::string MinConfidence;
};

// Posts every finding that is "validated", anchored on a line with a score
// of at least `minScore` and not below `thresholds` as an inline comment,
// unless one of our earlier comments already carries its fingerprint, and at
// most `maxInlineComments` of them (SplitInlineBudget; nothing: no limit);
// resolves our GitLab threads of findings fixed since the last run; and edits
// our summary in place (else posts it) over all findings, with what is new,
// still open and fixed, and the findings the thresholds or the budget held
// back. Our comments are those of `result.Self`, asked of the server when
// absent. A failed inline post or resolution is a warning on `err`; a failed
// summary is "post summary: ..." and suppresses the status line on `out`.
// Once `ctx` has ended nothing further is posted: the failed request is the
// error.
base::Status postFindings(const base::Context& ctx, scm::Client& scmClient,
                          const scm::ReviewRef& ref,
                          const review::ReviewResult& result,
                          int64_t minScore = kDefaultAnchorMinScore,
                          std::FILE* out = stdout, std::FILE* err = stderr,
                          const InlineThresholds& thresholds = {},
                          std::optional<size_t> maxInlineComments = {});

// The findings postFindings would post inline, unless posted before.
std::vector<const findings::Finding*> PostableFindings(
    const std::vector<findings::Finding>& list,
    int64_t minScore = kDefaultAnchorMinScore,
    const InlineThresholds& thresholds = {});

struct InlineBudgetSplit {
  std::vector<const findings::Finding*> Posted;
  std::vector<const findings::Finding*> Held;
};

// Of the findings a run would post inline (`fresh`), the `budget` that are
// posted: the most severe (critical > high > medium > low > nit > other
// text), then the most confident (high > medium > low > other text), the
// earlier among equals. Both lists keep the order of `fresh`; without a
// budget every finding is posted.
InlineBudgetSplit SplitInlineBudget(
    const std::vector<const findings::Finding*>& fresh,
    std::optional<size_t> budget);

// Dispatches on the client's concrete kind.
base::Status postInline(const base::Context& ctx, scm::Client& scmClient,
                        const scm::ReviewRef& ref, const scm::Review& review,
                        const findings::Finding& f, std::string_view body);
base::Status postGitLabInline(const base::Context& ctx, gitlab::Client& c,
                              const scm::ReviewRef& ref,
                              const scm::Review& review,
                              const findings::Finding& f,
                              std::string_view body);
base::Status postForgejoInline(const base::Context& ctx, forgejo::Client& c,
                               const scm::ReviewRef& ref,
                               const scm::Review& review,
                               const findings::Finding& f,
                               std::string_view body);
base::Status postSummary(const base::Context& ctx, scm::Client& scmClient,
                         const scm::ReviewRef& ref, const scm::Review& review,
                         std::string_view body);

}  // namespace cmd

#endif  // ORVIK_CMD_POST_H_
