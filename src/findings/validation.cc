/*
 * Checks findings against fixed severity and category lists, the change's file paths, required
 * fields and size limits. validateOne runs the checks in a fixed order and returns at the first
 * failure. ValidateAll builds the path set once and records each result on its finding. The title
 * is cleaned of a trailing line reference before its length is checked. Two RE2 patterns, built
 * once and never freed, serve the title clean-up and the pasted-code test.
 */
#include "findings/validation.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <string_view>

#include "base/quote.h"
#include "base/text.h"

namespace findings {
namespace {

// Built on first use and never destroyed, so no static-destruction order
// can leave a dangling pattern behind.
const RE2& lineNumPattern() {
  static const RE2* const pattern =
      new RE2(R"((?i)\s*(:?\s*\d+(-\d+)?|lines?\s*\d+(-\d+)?)\s*$)");
  return *pattern;
}

const RE2& codePattern() {
  // (?m) makes ^ match after each line feed, so any line that starts with a tab or four spaces
  // counts; a lone carriage return does not start a line.
  static const RE2* const pattern = new RE2(R"((?m)^(\t| {4,}))");
  return *pattern;
}

// Values are compared exactly and case-sensitively, so "High" and "high " are both invalid.
constexpr std::array<std::string_view, 5> kSeverities = {
    kSeverityCritical, kSeverityHigh, kSeverityMedium, kSeverityLow,
    kSeverityNit};

constexpr std::array<std::string_view, 9> kCategories = {
    kCategorySecurity,      kCategoryCorrectness,     kCategoryPerformance,
    kCategoryReliability,   kCategoryMaintainability, kCategoryTesting,
    kCategoryDocumentation, kCategoryConfiguration,   kCategoryBuild};

// A whitespace-only field counts as missing, so it fails as "required" rather than as invalid.
bool Missing(std::string_view s) { return base::TrimSpace(s).empty(); }

// Compile both patterns before the first review runs, as the rest of the
// start-up tables are.
[[maybe_unused]] const bool kPatternsReady =
    lineNumPattern().ok() && codePattern().ok();

}  // namespace

bool isValidSeverity(std::string_view s) {
  for (auto v : kSeverities) {
    if (v == s) return true;
  }
  return false;
}

bool isValidCategory(std::string_view c) {
  for (auto v : kCategories) {
    if (v == c) return true;
  }
  return false;
}

std::string sanitizeTitle(std::string_view title) {
  std::string out(title);
  // The pattern is anchored at the end, so at most one match is removed: "Retry 3 times 5" becomes
  // "Retry 3 times".
  RE2::GlobalReplace(&out, lineNumPattern(), "");
  return std::string(base::TrimSpace(out));
}

bool containsCode(std::string_view text) {
  // PartialMatch finds an indented line anywhere in the text, not just at its start.
  return RE2::PartialMatch(text, codePattern());
}

base::Status validateOne(Finding& f,
                         const std::set<std::string, std::less<>>& changed) {
  if (Missing(f.Severity)) return base::Fail("severity is required");
  if (!isValidSeverity(f.Severity)) {
    return base::Fail(
        fmt::format("invalid severity {}", base::Quote(f.Severity)));
  }
  if (Missing(f.Category)) return base::Fail("category is required");
  if (!isValidCategory(f.Category)) {
    return base::Fail(
        fmt::format("invalid category {}", base::Quote(f.Category)));
  }
  if (Missing(f.FilePath)) return base::Fail("file_path is required");
  // The path must equal a changed path byte for byte; "./src/app.py" does not match "src/app.py".
  if (!changed.contains(f.FilePath)) {
    return base::Fail(fmt::format("file_path {} is not in MR changed files",
                                  base::Quote(f.FilePath)));
  }
  if (Missing(f.Title)) return base::Fail("title is required");
  if (Missing(f.Description)) return base::Fail("description is required");
  if (Missing(f.Impact)) return base::Fail("impact is required");
  if (Missing(f.SuggestedFix)) return base::Fail("suggested_fix is required");
  if (Missing(f.Anchor.NearText)) {
    return base::Fail("anchor.near_text is required");
  }
  if (Missing(f.Confidence)) return base::Fail("confidence is required");
  // The title is written back before the length check, so the stored title is the cleaned one even
  // when a later check fails. A title that was only a line reference becomes empty yet passes,
  // because the emptiness check ran first.
  f.Title = sanitizeTitle(f.Title);
  // Length is counted in bytes: 40 three-byte characters make 120 bytes and fail the 90-byte
  // limit.
  if (f.Title.size() > maxTitleLen) {
    return base::Fail(fmt::format("title exceeds {} characters", maxTitleLen));
  }
  // The code check runs before the length check, so an over-long indented description reports the
  // code.
  if (containsCode(f.Description)) {
    return base::Fail("description appears to contain copied source code");
  }
  if (f.Description.size() > maxDescriptionLen) {
    return base::Fail(
        fmt::format("description exceeds {} characters", maxDescriptionLen));
  }
  return base::Ok();
}

std::vector<Finding>& ValidateAll(
    std::vector<Finding>& findings,
    const std::vector<std::string>& changedFiles) {
  // The set is built once per call, so each finding's path lookup is logarithmic instead of a scan
  // of the list.
  std::set<std::string, std::less<>> changed(changedFiles.begin(),
                                             changedFiles.end());
  for (Finding& f : findings) {
    base::Status st = validateOne(f, changed);
    if (!st) {
      // InvalidReason is set only on failure and is never cleared, so a validated finding keeps
      // any reason it already had.
      f.Status = kStatusInvalid;
      f.InvalidReason = st.error().message();
    } else {
      f.Status = kStatusValidated;
    }
  }
  return findings;
}

}  // namespace findings
