// libFuzzer target: arbitrary findings, changed paths, comments and one
// file's diff go through validation, anchor resolution, deduplication and
// formatting, as a review does. Checks the invariants the later stages rely
// on. Built by scripts/ci/fuzz-findings.sh.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "anchors/resolver.h"
#include "base/log.h"
#include "base/text.h"
#include "diff/parser.h"
#include "findings/dedupe.h"
#include "findings/formatting.h"
#include "findings/validation.h"

namespace {

// Aborts instead of using assert, so each check stays active whatever NDEBUG is set to; libFuzzer
// treats the abort as a crash and keeps the input.
#define CHECK(cond) \
  do {              \
    if (!(cond)) {  \
      std::abort(); \
    }               \
  } while (false)

// With the first consumed bool true, returns one of `known` at a consumed index; otherwise up to
// 64 raw bytes, possibly empty. `known` must not be empty, or size() - 1 wraps.
std::string Pick(FuzzedDataProvider& in,
                 std::initializer_list<const char*> known) {
  // Mostly well-known words, so that inputs get past the early checks.
  if (in.ConsumeBool()) {
    return *(known.begin() +
             in.ConsumeIntegralInRange<size_t>(0, known.size() - 1));
  }
  return in.ConsumeRandomLengthString(64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  base::LogCapture quiet;  // dropped with each input

  // The two fixed paths match paths Pick offers, so some findings can pass validation.
  std::vector<std::string> changed = {"a.py", "src/b.go"};
  changed.push_back(in.ConsumeRandomLengthString(32));
  const std::string diff_text = in.ConsumeRandomLengthString(2048);

  std::vector<scm::Comment> comments;
  const int comment_count = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < comment_count; ++i) {
    comments.push_back({i, in.ConsumeRandomLengthString(256), "someone"});
  }

  std::vector<findings::Finding> list;
  const int finding_count = in.ConsumeIntegralInRange(0, 24);
  // Stops once the input is used up instead of building findings from an empty provider's default
  // values.
  for (int i = 0; i < finding_count && in.remaining_bytes() > 0; ++i) {
    findings::Finding f;
    // Near-misses such as "High", "style", "./a.py", "A.PY" and the empty string are offered, so
    // both validation outcomes are reached.
    f.Severity = Pick(in, {"high", "critical", "nit", "High", ""});
    f.Category = Pick(in, {"security", "build", "style", ""});
    f.FilePath = Pick(in, {"a.py", "src/b.go", "./a.py", "A.PY"});
    f.Title = in.ConsumeRandomLengthString(128);
    f.Description = in.ConsumeRandomLengthString(1100);
    f.Impact = Pick(in, {"impact"});
    f.SuggestedFix = Pick(in, {"```fix```"});
    f.Anchor.NearText = in.ConsumeRandomLengthString(48);
    f.Anchor.FallbackNearText = in.ConsumeRandomLengthString(48);
    f.Anchor.Symbol = in.ConsumeRandomLengthString(24);
    f.Confidence = Pick(in, {"high"});
    f.Status = findings::kStatusReported;
    list.push_back(std::move(f));
  }

  findings::ValidateAll(list, changed);
  for (const findings::Finding& f : list) {
    // Validation must settle every finding, and an invalid one must carry its reason.
    CHECK(f.Status == findings::kStatusValidated ||
          (f.Status == findings::kStatusInvalid && !f.InvalidReason.empty()));
    if (f.Status == findings::kStatusValidated) {
      CHECK(f.Title.size() <= findings::maxTitleLen);
      CHECK(f.Description.size() <= findings::maxDescriptionLen);
    }
  }

  std::vector<diff::FileDiff> diffs;
  // Random diff text may fail to parse; diffs then stays empty and every finding must still get a
  // Resolved value.
  if (auto parsed = diff::Parse({{"a.py", "", "a.py", diff_text}})) {
    diffs = std::move(*parsed);
  }
  anchors::ResolveAll(list, diffs);
  for (const findings::Finding& f : list) {
    CHECK(f.Resolved.has_value());
    const findings::ResolvedAnchor& a = *f.Resolved;
    CHECK(!a.OldLine.has_value());
    CHECK(a.NewLine.has_value() == (a.Score > 0));
  }

  // The copy lets the loop require that deduplication changes a status only to duplicate or
  // skipped.
  const std::vector<findings::Finding> before = list;
  std::vector<findings::Finding> kept = findings::Deduplicate(list, comments);
  size_t dropped = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].Status == findings::kStatusDuplicate ||
        list[i].Status == findings::kStatusSkipped) {
      ++dropped;
    } else {
      CHECK(list[i].Status == before[i].Status);
    }
    CHECK(findings::Fingerprint(list[i]).size() == 64);
  }
  CHECK(kept.size() + dropped == list.size());
  if (list.size() >= 2) {
    const double s = findings::jaroWinkler(list[0].Title, list[1].Title);
    CHECK(s >= 0.0 && s <= 1.0);
  }

  for (const findings::Finding& f : kept) {
    const std::string body = findings::FormatInlineComment(f);
    CHECK(body.starts_with("### "));
  }
  const std::string summary = findings::FormatSummary(list);
  // The Nit row appears even with no findings, since countSeverities always holds the five
  // severities.
  CHECK(summary.find("| Nit | ") != std::string::npos);
  // At most 100 code points are kept, plus one ellipsis.
  CHECK(base::RuneCount(findings::truncate(diff_text, 100)) <= 101);
  return 0;
}
