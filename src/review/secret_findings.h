// The findings of the secret scan: every secret on an added line of the
// change becomes a critical security finding of its own, placed on that
// line, with the value masked. Pure functions; thread-safe.
#ifndef ORVIK_REVIEW_SECRET_FINDINGS_H_
#define ORVIK_REVIEW_SECRET_FINDINGS_H_

#include <vector>

#include "diff/diff.h"
#include "findings/finding.h"
#include "scm/types.h"
#include "secrets/scanner.h"

namespace review {

// In file and line order; each finding has status "reported" and its
// resolved anchor set already (score 100 on the added line). A secret that
// spans several added lines (a key block) is reported on its first line.
std::vector<findings::Finding> SecretFindings(
    const secrets::Scanner& scanner,
    const std::vector<diff::FileDiff>& fileDiffs);

// True when a comment on the change already carries the finding's
// description, which names the kind, the line and the masked value: a secret
// an earlier run reported. Other secrets of the same kind are still new.
bool SecretAlreadyReported(const findings::Finding& f,
                           const std::vector<scm::Comment>& comments);

}  // namespace review

#endif  // ORVIK_REVIEW_SECRET_FINDINGS_H_
