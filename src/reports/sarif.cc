/*
 * Builds a SARIF 2.1.0 log with one run. Its driver lists a fixed table of category rules, and its
 * results hold one entry per finding from PlacedFindings. Each result gets a level from its
 * severity, a percent-encoded location and a fingerprint that leaves out the line. When the
 * suggested fix holds a closed fenced block, the result also gets a fix that replaces the
 * finding's line with that code; ExtractFixCode finds the block by walking lines with NextLine.
 */
#include "reports/sarif.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "findings/dedupe.h"
#include "findings/formatting.h"
#include "reports/placed.h"

namespace reports {
namespace {

using nlohmann::ordered_json;

constexpr char kSchemaURI[] =
    "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/"
    "sarif-schema-2.1.0.json";

struct Rule {
  std::string_view category;
  std::string_view description;
};

// Every category has its rule, so a rule's index is the same in every log.
constexpr std::array<Rule, 9> kRules = {{
    {findings::kCategorySecurity, "A weakness an attacker could use."},
    {findings::kCategoryCorrectness, "Code that does not do what it should."},
    {findings::kCategoryPerformance, "Needless cost in time or memory."},
    {findings::kCategoryReliability,
     "Failure handling, resource or concurrency problems."},
    {findings::kCategoryMaintainability,
     "Code that is hard to read or change."},
    {findings::kCategoryTesting, "Missing or weak tests."},
    {findings::kCategoryDocumentation, "Missing or wrong documentation."},
    {findings::kCategoryConfiguration,
     "Problems in settings or deployment files."},
    {findings::kCategoryBuild, "Problems in the build."},
}};

// A category missing from the table gets no index; Result then omits ruleIndex but still writes
// ruleId.
std::optional<size_t> RuleIndex(std::string_view category) {
  for (size_t i = 0; i < kRules.size(); ++i) {
    if (kRules[i].category == category) return i;
  }
  return std::nullopt;
}

ordered_json Text(std::string text) {
  return ordered_json{{"text", std::move(text)}};
}

ordered_json ArtifactLocation(const std::string& path) {
  return ordered_json{{"uri", SarifURI(path)}, {"uriBaseId", "%SRCROOT%"}};
}

ordered_json Result(const PlacedFinding& p) {
  const findings::Finding& f = *p.finding;
  // Parsed once, because the result decides both whether the message repeats the fix text and
  // whether a "fixes" entry is written.
  std::optional<FixCode> code = ExtractFixCode(f.SuggestedFix);

  std::string message = f.Title;
  message += "\n\n" + f.Description;
  message += "\n\nImpact: " + f.Impact;
  // A prose-only fix stays in the message. A fix with code moves entirely into "fixes", and its
  // prose becomes the fix description.
  if (!code) message += "\n\nSuggested fix: " + f.SuggestedFix;

  ordered_json r = ordered_json::object();
  r["ruleId"] = f.Category;
  if (auto index = RuleIndex(f.Category)) r["ruleIndex"] = *index;
  r["level"] = std::string(SarifLevel(f.Severity));
  r["message"] = Text(std::move(message));
  // Shared by the location and the deleted region, so both name the same single line.
  ordered_json region = {{"startLine", p.line}};
  r["locations"] =
      ordered_json::array({{{"physicalLocation",
                             {{"artifactLocation", ArtifactLocation(p.path)},
                              {"region", region}}}}});
  // Without the line, so that code-scanning views follow a finding that
  // moves.
  r["partialFingerprints"] = {{"orvikFinding/v1", findings::Fingerprint(f)}};
  if (code) {
    // Like a review suggestion, the code replaces the line the finding is
    // on; a viewer offers it, nothing applies it unasked.
    ordered_json replacement = {{"deletedRegion", region},
                                {"insertedContent", Text(code->code)}};
    ordered_json change = {
        {"artifactLocation", ArtifactLocation(p.path)},
        {"replacements", ordered_json::array({std::move(replacement)})}};
    r["fixes"] = ordered_json::array(
        {{{"description",
           Text(code->prose.empty() ? "Suggested fix" : code->prose)},
          {"artifactChanges", ordered_json::array({std::move(change)})}}});
  }
  // The raw words are kept because level folds five severities into three.
  r["properties"] = {{"severity", f.Severity}, {"confidence", f.Confidence}};
  return r;
}

// Position just past the line that starts at `from`, or npos.
size_t NextLine(std::string_view s, size_t from) {
  size_t nl = s.find('\n', from);
  // On the last line without a newline this returns npos, which ends the callers' loops.
  return nl == std::string_view::npos ? nl : nl + 1;
}

}  // namespace

std::string_view SarifLevel(std::string_view severity) {
  if (severity == findings::kSeverityCritical ||
      severity == findings::kSeverityHigh) {
    return "error";
  }
  if (severity == findings::kSeverityMedium) return "warning";
  return "note";
}

std::string SarifURI(std::string_view path) {
  // Letters and digits pass, along with these marks; ":" is not among them, so "c:/x" becomes
  // "c%3A/x".
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so each byte of a UTF-8 character is split into nibbles: "ü" (0xC3 0xBC) becomes
    // "%C3%BC".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || kKeep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<FixCode> ExtractFixCode(std::string_view fix) {
  // A fence opens at the start of a line (after optional blanks) and runs
  // to the next line that starts with the same fence.
  for (size_t line = 0; line != std::string_view::npos && line < fix.size();
       line = NextLine(fix, line)) {
    // Only spaces count as indentation; a tab before a fence keeps it from opening.
    size_t start = fix.find_first_not_of(' ', line);
    if (start == std::string_view::npos) break;
    std::string_view rest = fix.substr(start);
    std::string_view fence = rest.starts_with("```")   ? "```"
                             : rest.starts_with("~~~") ? "~~~"
                                                       : "";
    if (fence.empty()) continue;
    // The first line that opens a fence decides the result; no later block is tried.
    size_t body = NextLine(fix, start);
    // A fence on the last line, with no newline, has no body.
    if (body == std::string_view::npos) return std::nullopt;
    for (size_t end = body; end != std::string_view::npos && end < fix.size();
         end = NextLine(fix, end)) {
      size_t close = fix.find_first_not_of(' ', end);
      // Closing needs only the same three characters after spaces, so "```" never closes a "~~~"
      // block.
      if (close == std::string_view::npos ||
          !fix.substr(close).starts_with(fence)) {
        continue;
      }
      // The body runs from the line after the opening fence to the start of the closing line, so
      // it keeps its final newline: "```\nx\n```" gives "x\n".
      std::string code(fix.substr(body, end - body));
      if (base::TrimSpace(code).empty()) return std::nullopt;
      size_t after = NextLine(fix, close);
      // The prose is the trimmed text before the opening line plus the trimmed text after the
      // closing line, joined by a blank line: "Use:\n```go\nx := y\n```\nthen test it." gives
      // "Use:\n\nthen test it.".
      std::string prose(base::TrimSpace(fix.substr(0, line)));
      if (after != std::string_view::npos) {
        std::string_view tail = base::TrimSpace(fix.substr(after));
        if (!tail.empty()) {
          if (!prose.empty()) prose += "\n\n";
          prose += tail;
        }
      }
      return FixCode{std::move(code), std::move(prose)};
    }
    return std::nullopt;  // an unclosed fence is not code we can offer
  }
  return std::nullopt;
}

nlohmann::ordered_json SarifReport(const std::vector<findings::Finding>& list,
                                   std::string_view toolVersion) {
  ordered_json rules = ordered_json::array();
  // Rules are written in kRules order, so the positions RuleIndex returns are valid ruleIndex
  // values in every log.
  for (const Rule& rule : kRules) {
    rules.push_back(
        {{"id", rule.category},
         {"name", findings::readableCategory(rule.category)},
         {"shortDescription", Text(std::string(rule.description))}});
  }
  ordered_json driver = {{"name", "orvik-review-agent"},
                         {"version", std::string(toolVersion)},
                         {"rules", std::move(rules)}};
  ordered_json results = ordered_json::array();
  for (const PlacedFinding& p : PlacedFindings(list)) {
    results.push_back(Result(p));
  }
  ordered_json run = {{"tool", {{"driver", std::move(driver)}}},
                      {"results", std::move(results)}};
  return ordered_json{{"$schema", kSchemaURI},
                      {"version", "2.1.0"},
                      {"runs", ordered_json::array({std::move(run)})}};
}

}  // namespace reports
