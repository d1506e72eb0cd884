/*
 * Builds the two dry-run outputs of a review result and writes one of them. The helpers turn each
 * part of the result into ordered_json, which keeps keys in insertion order. Those parts are the
 * review header, each finding with its anchor, evidence and resolved position, and the tracked
 * findings of a plan. ResultJSON assembles the document from them, and FormatTextReport renders
 * the same result as indented lines. With a LivingPlan, both add what posting would do.
 * outputDryRun either prints the text to a stream or writes the indented JSON to a file, while
 * writeResultJSON always writes the file.
 */
#include "cmd/output.h"

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/json_write.h"
#include "base/quote.h"
#include "base/text.h"

namespace cmd {
namespace {

using nlohmann::ordered_json;

// An absent list becomes null and a present one becomes an array, even when empty. The document
// therefore tells "never set" from "set to nothing": Notes left unset gives null, while Notes set
// to an empty vector gives [].
ordered_json optionalList(const std::optional<std::vector<std::string>>& l) {
  if (!l) return nullptr;
  ordered_json arr = ordered_json::array();
  for (const std::string& s : *l) arr.push_back(s);
  return arr;
}

// Applies the same null-for-absent rule to optional line numbers: an unset OldLine gives null,
// while a NewLine of 3 gives 3.
ordered_json optionalInt(const std::optional<int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

// A missing review becomes null rather than an object of empty strings. Its keys are lower snake
// case, unlike the field-named keys of the findings.
ordered_json reviewJSON(const std::shared_ptr<scm::Review>& r) {
  if (!r) return nullptr;
  ordered_json j = ordered_json::object();
  j["title"] = r->Title;
  j["state"] = r->State;
  j["author"] = r->Author;
  j["source_branch"] = r->SourceBranch;
  j["target_branch"] = r->TargetBranch;
  j["head_sha"] = r->HeadSHA;
  return j;
}

// Keys come out in the order they are assigned here, and the tests compare the written document
// byte for byte, so reordering these assignments changes the output and breaks those expectations.
ordered_json findingJSON(const findings::Finding& f) {
  ordered_json j = ordered_json::object();
  j["ID"] = f.ID;
  j["Severity"] = f.Severity;
  j["Category"] = f.Category;
  j["FilePath"] = f.FilePath;
  j["Title"] = f.Title;
  j["Description"] = f.Description;
  j["Impact"] = f.Impact;
  j["SuggestedFix"] = f.SuggestedFix;
  ordered_json anchor = ordered_json::object();
  anchor["Symbol"] = f.Anchor.Symbol;
  anchor["NearText"] = f.Anchor.NearText;
  anchor["FallbackNearText"] = f.Anchor.FallbackNearText;
  anchor["PreferChangedLine"] = f.Anchor.PreferChangedLine;
  j["Anchor"] = std::move(anchor);
  j["Confidence"] = f.Confidence;
  ordered_json evidence = ordered_json::object();
  evidence["VerifiedFiles"] = optionalList(f.Evidence.VerifiedFiles);
  evidence["GitnexusQueries"] = optionalList(f.Evidence.GitnexusQueries);
  evidence["Notes"] = optionalList(f.Evidence.Notes);
  j["Evidence"] = std::move(evidence);
  j["Status"] = f.Status;
  j["InvalidReason"] = f.InvalidReason;
  // Without a resolved anchor the whole "Resolved" key is null, not an object of empty fields.
  if (f.Resolved) {
    const findings::ResolvedAnchor& a = *f.Resolved;
    ordered_json r = ordered_json::object();
    r["FilePath"] = a.FilePath;
    r["OldPath"] = a.OldPath;
    r["NewPath"] = a.NewPath;
    r["OldLine"] = optionalInt(a.OldLine);
    r["NewLine"] = optionalInt(a.NewLine);
    r["Reason"] = a.Reason;
    r["Score"] = a.Score;
    j["Resolved"] = std::move(r);
  } else {
    j["Resolved"] = nullptr;
  }
  return j;
}

ordered_json trackedJSON(const findings::TrackedFinding& f) {
  ordered_json j = ordered_json::object();
  j["Fingerprint"] = f.Fingerprint;
  j["Severity"] = f.Severity;
  j["Path"] = f.Path;
  j["Title"] = f.Title;
  return j;
}

ordered_json trackedListJSON(const std::vector<findings::TrackedFinding>& l) {
  ordered_json arr = ordered_json::array();
  for (const findings::TrackedFinding& f : l) arr.push_back(trackedJSON(f));
  return arr;
}

// The plan's new findings are pointers into the result, so they are tracked here through Track to
// print like StillOpen and Fixed, which are already tracked records. Those pointers must still
// point at live findings when this runs.
std::vector<findings::TrackedFinding> tracked(
    const std::vector<const findings::Finding*>& l) {
  std::vector<findings::TrackedFinding> out;
  for (const findings::Finding* f : l) out.push_back(Track(*f));
  return out;
}

// Appends a heading with its count, then one line per finding with the severity upper-cased. For
// example, one fixed finding gives "  Would be resolved (fixed): 1" followed by "    [HIGH] gone
// (b.py)". An empty list still prints its heading with 0.
void listTracked(std::string& out, std::string_view heading,
                 const std::vector<findings::TrackedFinding>& l) {
  out += fmt::format("  {}: {}\n", heading, l.size());
  for (const findings::TrackedFinding& f : l) {
    out += fmt::format("    [{}] {} ({})\n", base::ToUpper(f.Severity), f.Title,
                       f.Path);
  }
}

}  // namespace

nlohmann::ordered_json ResultJSON(const review::ReviewResult& result,
                                  const LivingPlan* plan) {
  ordered_json j = ordered_json::object();
  j["Review"] = reviewJSON(result.Review);
  ordered_json list = ordered_json::array();
  for (const findings::Finding& f : result.Findings) {
    list.push_back(findingJSON(f));
  }
  j["Findings"] = std::move(list);
  j["FileErrors"] = optionalList(result.FileErrors);
  // "SinceLastReview" is added only with a plan, after the keys a plain dry run writes, so those
  // keys and their values stay the same with or without it.
  if (plan != nullptr) {
    ordered_json since = ordered_json::object();
    since["New"] = trackedListJSON(tracked(plan->New));
    since["StillOpen"] = trackedListJSON(plan->StillOpen);
    since["Fixed"] = trackedListJSON(plan->Fixed);
    j["SinceLastReview"] = std::move(since);
  }
  // Only a review that left files out says so: a change reviewed in full
  // keeps the record it always had.
  if (!result.NotReviewed.empty()) {
    ordered_json skipped = ordered_json::array();
    for (const scope::NotReviewed& n : result.NotReviewed) {
      skipped.push_back({{"Path", n.Path}, {"Reason", n.Reason}});
    }
    j["NotReviewed"] = std::move(skipped);
  }
  return j;
}

std::string FormatTextReport(const review::ReviewResult& result,
                             const LivingPlan* plan) {
  // The static empty review lets a null Review still yield a reference, so the header then shows
  // an empty title and empty branch names instead of dereferencing null.
  static const scm::Review kEmpty;
  const scm::Review& review = result.Review ? *result.Review : kEmpty;
  std::string out = fmt::format("=== Review: {} ===\n", review.Title);
  out += fmt::format("Source: {} \u2192 {}\n\n", review.SourceBranch,
                     review.TargetBranch);
  if (result.Findings.empty()) {
    out += "No findings.\n";
  } else {
    out += fmt::format("Findings ({}):\n", result.Findings.size());
    for (const findings::Finding& f : result.Findings) {
      std::string line;
      // A line number is shown only when the resolved anchor has a new-side line. An anchor with
      // only an old-side line, or none, prints no line part; a NewLine of 42 adds ", line=42".
      if (f.Resolved && f.Resolved->NewLine) {
        line = fmt::format(", line={}", *f.Resolved->NewLine);
      }
      std::string path = f.FilePath;
      // The finding's own path wins, and the anchor's path is the fallback. With neither, the line
      // ends in ", )".
      if (path.empty() && f.Resolved) path = f.Resolved->FilePath;
      out += fmt::format("  [{}] {} (confidence={}{}, {})\n",
                         base::ToUpper(f.Severity), f.Title, f.Confidence, line,
                         path);
    }
  }
  // A FileErrors list that is present but empty prints nothing here, while the JSON document
  // writes it as [].
  if (result.FileErrors && !result.FileErrors->empty()) {
    out += fmt::format("\nFile errors ({}):\n", result.FileErrors->size());
    for (const std::string& e : *result.FileErrors) {
      out += fmt::format("  {}\n", e);
    }
  }
  if (!result.NotReviewed.empty()) {
    out += fmt::format("\nNot reviewed ({}):\n", result.NotReviewed.size());
    for (const scope::NotReviewed& n : result.NotReviewed) {
      out += fmt::format("  {} ({})\n", n.Path, n.Reason);
    }
  }
  if (plan != nullptr) {
    out += "\nSince the last review:\n";
    listTracked(out, "Would be posted (new)", tracked(plan->New));
    listTracked(out, "Still open", plan->StillOpen);
    listTracked(out, "Would be resolved (fixed)", plan->Fixed);
  }
  // Titles, branches, paths and findings come from the change's author and
  // the agent: nothing in them may move the cursor or retitle the terminal.
  return base::TerminalSafe(out);
}

// With an empty path, the text report goes to `out` and the function returns Ok whatever the write
// did. With a path, only the JSON file is written and nothing reaches `out`.
base::Status outputDryRun(const review::ReviewResult& result,
                          const std::string& outputPath, std::FILE* out,
                          const LivingPlan* plan) {
  if (outputPath.empty()) {
    // A closed or full standard output must not fail a finished review.
    std::string text = FormatTextReport(result, plan);
    (void)std::fwrite(text.data(), 1, text.size(), out);
    (void)std::fflush(out);
    return base::Ok();
  }
  // Any error from the atomic write is wrapped, so messages read "write output file: create ...:
  // ..." or "write output file: write ...: ...".
  if (auto st = base::WriteFileAtomic(
          outputPath, base::JSONIndented(ResultJSON(result, plan)));
      !st) {
    return base::Fail(base::Error::Wrap("write output file", st.error()));
  }
  return base::Ok();
}

// Passes no plan, so this document never carries "SinceLastReview".
base::Status writeResultJSON(const review::ReviewResult& result,
                             const std::string& path) {
  if (auto st =
          base::WriteFileAtomic(path, base::JSONIndented(ResultJSON(result)));
      !st) {
    return base::Fail(base::Error::Wrap("write output file", st.error()));
  }
  return base::Ok();
}

}  // namespace cmd
