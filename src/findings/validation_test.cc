/*
 * Tests validation: each required field and allowed value in check order, the byte limits on title
 * and description, that the cleaned title is stored only after earlier checks pass, the trailing
 * line references sanitizeTitle removes, and which lines containsCode treats as indented code.
 * Each case edits one field of a finding that passes as built, so the expected message names that
 * field's check.
 */
#include "findings/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace findings {
namespace {

// This finding passes every check as built; each case changes one field from here.
Finding ValidFinding() {
  Finding f;
  f.Severity = "high";
  f.Category = "security";
  f.FilePath = "src/app.py";
  f.Title = "SQL injection in login";
  f.Description = "The query is built by string concatenation.";
  f.Impact = "An attacker can read any table.";
  f.SuggestedFix = "Use a parameterised query.";
  f.Anchor.NearText = "db.query(";
  f.Confidence = "high";
  // kStatusReported is the starting state, which ValidateAll overwrites.
  f.Status = kStatusReported;
  return f;
}

// These are the exact paths a finding may name; no normalisation is applied when matching.
const std::vector<std::string> kChanged = {"src/app.py", "README.md"};

// Runs the finding through ValidateAll as a one-element list and copies it back, returning "" when
// it is validated and the failure message otherwise.
std::string Validate(Finding& f) {
  std::vector<Finding> list = {f};
  ValidateAll(list, kChanged);
  f = list[0];
  return f.Status == kStatusValidated ? "" : f.InvalidReason;
}

TEST(ValidateTest, ChecksInOrderAndReportsTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(Finding&)> edit;
    std::string want;  // empty: validated
  };
  // One character of three UTF-8 bytes, so forty of them make 120 bytes.
  const std::string k3Byte = "\u65e5";  // three bytes in UTF-8
  std::string title40x3;
  for (int i = 0; i < 40; ++i) title40x3 += k3Byte;
  // The cases follow the order of validateOne; each expected message is the first check that
  // fails.
  const Case cases[] = {
      {"valid", [](Finding&) {}, ""},
      {"no severity", [](Finding& f) { f.Severity = " \t"; },
       "severity is required"},
      {"capitalised severity", [](Finding& f) { f.Severity = "High"; },
       "invalid severity \"High\""},
      {"severity with trailing blank", [](Finding& f) { f.Severity = "high "; },
       "invalid severity \"high \""},
      {"no category", [](Finding& f) { f.Category = ""; },
       "category is required"},
      {"unknown category", [](Finding& f) { f.Category = "style"; },
       "invalid category \"style\""},
      {"no path", [](Finding& f) { f.FilePath = "\u00a0"; },
       "file_path is required"},
      {"path not normalised", [](Finding& f) { f.FilePath = "./src/app.py"; },
       "file_path \"./src/app.py\" is not in MR changed files"},
      {"no title", [](Finding& f) { f.Title = "\u2003"; }, "title is required"},
      {"no description", [](Finding& f) { f.Description = " \n "; },
       "description is required"},
      {"no impact", [](Finding& f) { f.Impact = ""; }, "impact is required"},
      {"no fix", [](Finding& f) { f.SuggestedFix = ""; },
       "suggested_fix is required"},
      {"no near text", [](Finding& f) { f.Anchor.NearText = "  "; },
       "anchor.near_text is required"},
      {"no confidence", [](Finding& f) { f.Confidence = ""; },
       "confidence is required"},
      {"title of 90 bytes", [](Finding& f) { f.Title = std::string(90, 'a'); },
       ""},
      {"title of 91 bytes", [](Finding& f) { f.Title = std::string(91, 'a'); },
       "title exceeds 90 characters"},
      {"40 three-byte characters", [&](Finding& f) { f.Title = title40x3; },
       "title exceeds 90 characters"},
      {"title shortened below the limit",
       [](Finding& f) {
         f.Title.assign(88, 'a');
         f.Title += " line 12";
       },
       ""},
      {"second line indented by four spaces",
       [](Finding& f) { f.Description = "Look:\n    x = 1"; },
       "description appears to contain copied source code"},
      {"line starting with a tab",
       [](Finding& f) { f.Description = "\tx = 1"; },
       "description appears to contain copied source code"},
      {"three spaces are prose",
       [](Finding& f) { f.Description = "List:\n   - a\n   - b"; }, ""},
      {"description of 1000 bytes",
       [](Finding& f) { f.Description = std::string(1000, 'd'); }, ""},
      {"description of 1001 bytes",
       [](Finding& f) { f.Description = std::string(1001, 'd'); },
       "description exceeds 1000 characters"},
      {"over-long and indented reports the code",
       [](Finding& f) {
         // 1000 bytes plus a newline and an indented line both exceed the limit and contain code;
         // the code check comes first, so its message wins.
         f.Description.assign(1000, 'd');
         f.Description += "\n    y";
       },
       "description appears to contain copied source code"},
      {"no symbol, fallback or evidence",
       [](Finding& f) {
         // These fields are not checked at all, so clearing them keeps the finding valid.
         f.Anchor.Symbol.clear();
         f.Anchor.FallbackNearText.clear();
         f.Evidence = {};
       },
       ""},
  };
  for (const Case& c : cases) {
    Finding f = ValidFinding();
    c.edit(f);
    EXPECT_EQ(Validate(f), c.want) << c.name;
  }
}

TEST(ValidateTest, StoresTheSanitisedTitleOnlyAfterEarlierChecksPass) {
  // The same title is given to a passing finding and to one that fails on severity, to show the
  // title is rewritten only in the first.
  Finding ok = ValidFinding();
  ok.Title = "Unchecked index: 42";
  Finding bad = ValidFinding();
  bad.Title = "Unchecked index: 42";
  bad.Severity = "urgent";
  Finding only_ref = ValidFinding();
  // The whole title is a line reference: it is not blank when checked, and then cleaning empties
  // it.
  only_ref.Title = "line 7";
  Finding kept_reason = ValidFinding();
  // Validation does not clear an old reason, so this one must survive.
  kept_reason.InvalidReason = "left over";

  std::vector<Finding> list = {ok, bad, only_ref, kept_reason};
  std::vector<Finding>& out = ValidateAll(list, kChanged);
  // ValidateAll returns the list it was given, not a copy.
  EXPECT_EQ(&out, &list);
  EXPECT_EQ(list[0].Status, kStatusValidated);
  EXPECT_EQ(list[0].Title, "Unchecked index");
  EXPECT_EQ(list[1].Status, kStatusInvalid);
  EXPECT_EQ(list[1].Title, "Unchecked index: 42");
  // A title that was nothing but a line reference passes, empty.
  EXPECT_EQ(list[2].Status, kStatusValidated);
  EXPECT_EQ(list[2].Title, "");
  EXPECT_EQ(list[3].InvalidReason, "left over");
}

TEST(SanitizeTitleTest, RemovesTrailingLineReferences) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Null dereference: 42", "Null dereference"},
      {"Null dereference:42 ", "Null dereference"},
      {"Off by one on line 9", "Off by one on"},
      {"Off by one LINES 3-7", "Off by one"},
      {"Off by one Line12", "Off by one"},
      {"Leak 10-12", "Leak"},
      // Any trailing digits go, even inside a word.
      {"Weak hash SHA256", "Weak hash SHA"},
      // Only the last number is a line reference.
      {"Retry 3 times 5", "Retry 3 times"},
      {"Leak (line 9)", "Leak (line 9)"},
      {"42", ""},
      {"line 9", ""},
      {"  Plain title  ", "Plain title"},
      {"Bug\u00a012", "Bug"},
      {"\xff\xfe line 3", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeTitle(c.in), c.want) << c.in;
  }
}

TEST(ContainsCodeTest, AnyIndentedLine) {
  // A line counts as code only if it starts with a tab or at least four spaces.
  EXPECT_TRUE(containsCode("    x"));
  EXPECT_TRUE(containsCode("a\n\ty"));
  EXPECT_TRUE(containsCode("a\n\n     deep"));
  // Three spaces or fewer at the start of a line are prose.
  EXPECT_FALSE(containsCode("a\n   b\n c"));
  // A tab inside a line does not count.
  EXPECT_FALSE(containsCode("a \t b"));
  // The four spaces follow a line feed, so the carriage return before it does not matter.
  EXPECT_TRUE(containsCode("a\r\n    x"));
  EXPECT_FALSE(containsCode("a\r    x"));  // only a line feed starts a line
  // Two spaces after the line feed are too few.
  EXPECT_FALSE(containsCode("\xff\xfe\n  \xc3"));
}

}  // namespace
}  // namespace findings
