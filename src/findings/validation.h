// Validation of reported findings: every finding is marked "validated" or
// "invalid" with the message of its first failed check. Also the title
// clean-up and the pasted-code test it relies on. Pure functions over the
// caller's data; the compiled patterns are shared read-only, so concurrent
// calls on separate lists are safe.
#ifndef ORVIK_FINDINGS_VALIDATION_H_
#define ORVIK_FINDINGS_VALIDATION_H_

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "findings/finding.h"

namespace findings {

// Both limits count bytes of UTF-8 text, though the messages say
// "characters".
inline constexpr size_t maxTitleLen = 90;
inline constexpr size_t maxDescriptionLen = 1000;

// Marks every finding in place and returns the same list. `changedFiles` are
// the paths of the change's files; a finding must name one of them exactly.
std::vector<Finding>& ValidateAll(std::vector<Finding>& findings,
                                  const std::vector<std::string>& changedFiles);

// The first failed check of `f`, or success. Stores the sanitised title in
// `f` once the earlier checks have passed.
base::Status validateOne(Finding& f,
                         const std::set<std::string, std::less<>>& changed);

// The title without a trailing line reference (": 12", "line 9",
// "lines 3-7"), trimmed.
std::string sanitizeTitle(std::string_view title);

// True when some line of `text` starts with a tab or four spaces.
bool containsCode(std::string_view text);

bool isValidSeverity(std::string_view s);
bool isValidCategory(std::string_view c);

}  // namespace findings

#endif  // ORVIK_FINDINGS_VALIDATION_H_
