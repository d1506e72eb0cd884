#include "cmd/post.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "cmd/living.h"
#include "config/config.h"
#include "findings/formatting.h"
#include "findings/markers.h"
#include "scm/history.h"

namespace cmd {
namespace {

// The client's dynamic type as a readable name, for the "%T" of the message
// that rejects an unknown client.
std::string typeName(const scm::Client& c) {
  const char* mangled = typeid(c).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  return "*" + name;
}

base::Error unsupportedClient(const scm::Client& c) {
  return base::Error("unsupported SCM client type for posting: " + typeName(c));
}

// Why a finding gets no inline comment. Only a finding that could be placed
// is held back for its status or score: invalid findings describe something
// the change does not contain, and a weak anchor puts the comment on a line
// that likely is not the one meant. Both still count in the summary.
enum class Holdback { kNone, kNoLine, kInvalid, kLowScore, kBelowThreshold };

// Position in `words` (highest first) counted from the end, so that higher
// words rank higher; -1 for a text that is none of them.
int Rank(std::span<const std::string_view> words, std::string_view text) {
  const std::string key = base::ToLower(base::TrimSpace(text));
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == key) return static_cast<int>(words.size() - i);
  }
  return -1;
}

bool BelowThresholds(const findings::Finding& f, const InlineThresholds& t) {
  if (!t.MinSeverity.empty() &&
      Rank(config::kSeverityWords, f.Severity) <
          Rank(config::kSeverityWords, t.MinSeverity)) {
    return true;
  }
  return !t.MinConfidence.empty() &&
         Rank(config::kConfidenceWords, f.Confidence) <
             Rank(config::kConfidenceWords, t.MinConfidence);
}

Holdback classify(const findings::Finding& f, int64_t minScore,
                  const InlineThresholds& thresholds) {
  if (!f.Resolved) return Holdback::kNoLine;
  const findings::ResolvedAnchor& a = *f.Resolved;
  if (a.NewPath.empty() && a.OldPath.empty()) return Holdback::kNoLine;
  if (!a.NewLine && !a.OldLine) return Holdback::kNoLine;
  if (f.Status != findings::kStatusValidated) return Holdback::kInvalid;
  if (a.Score < minScore) return Holdback::kLowScore;
  if (BelowThresholds(f, thresholds)) return Holdback::kBelowThreshold;
  return Holdback::kNone;
}

// "severity at least medium, confidence at least high", naming only the
// thresholds that are set.
std::string ThresholdText(const InlineThresholds& t) {
  std::string out;
  if (!t.MinSeverity.empty()) out = "severity at least " + t.MinSeverity;
  if (!t.MinConfidence.empty()) {
    if (!out.empty()) out += ", ";
    out += "confidence at least " + t.MinConfidence;
  }
  return out;
}

// One line of a summary list of findings held back from inline comments.
std::string HeldItem(const findings::Finding& f) {
  std::string item =
      fmt::format("{} ({}:{}): {}", findings::titleCase(f.Severity),
                  findings::sanitizeForMarkdown(f.Resolved->FilePath),
                  f.Resolved->NewLine.value_or(f.Resolved->OldLine.value_or(0)),
                  findings::sanitizeForMarkdown(f.Title));
  std::replace(item.begin(), item.end(), '\n', ' ');
  std::replace(item.begin(), item.end(), '\r', ' ');
  return fmt::format("- {}\n", item);
}

// The summary's list of the findings the thresholds kept out of the inline
// comments, so that they are still seen on the change.
std::string BelowThresholdsSection(
    const std::vector<const findings::Finding*>& held,
    const InlineThresholds& t) {
  std::string out = "\n### Below the Inline Thresholds\n\n";
  out += fmt::format("Not posted inline (inline comments need {}):\n\n",
                     ThresholdText(t));
  for (const findings::Finding* f : held) out += HeldItem(*f);
  return out;
}

// The summary's list of the findings the inline comment budget held back.
std::string OverBudgetSection(const std::vector<const findings::Finding*>& held,
                              size_t budget) {
  std::string out = "\n### Over the Inline Comment Budget\n\n";
  out += fmt::format(
      "{} {} over the inline comment budget of {} {} only here:\n\n",
      held.size(), held.size() == 1 ? "finding" : "findings", budget,
      held.size() == 1 ? "appears" : "appear");
  for (const findings::Finding* f : held) out += HeldItem(*f);
  return out;
}

// The summary's list of the files the review left out, with the reasons;
// empty when it covered every file.
std::string NotReviewedSection(const std::vector<scope::NotReviewed>& files) {
  if (files.empty()) return "";
  std::string out = "\n### Not Reviewed\n\n";
  for (const scope::NotReviewed& n : files) {
    out += fmt::format(
        "- {} ({})\n",
        findings::InertMarkdownLine(findings::sanitizeForMarkdown(n.Path)),
        findings::InertMarkdownLine(n.Reason));
  }
  return out;
}

void writeText(std::FILE* to, const std::string& text) {
  (void)std::fwrite(text.data(), 1, text.size(), to);
  (void)std::fflush(to);
}

}  // namespace

namespace {

// Inline comments go on the reviewed version; a push since then is worth a
// word, since the lines may read differently on the change's current head.
void NoteMovedHead(const base::Context& ctx, gitlab::Client& c,
                   const scm::ReviewRef& ref, const scm::Review& review) {
  if (review.HeadSHA.empty()) return;
  auto mr = c.GetMergeRequest(ctx, ref.ProjectID, ref.Number);
  // A failed read shows again, with its error, when the summary is posted.
  if (!mr || (*mr)->HeadSHA.empty() || (*mr)->HeadSHA == review.HeadSHA) {
    return;
  }
  base::Logf(
      "The merge request moved on since the review (head {} is now {}); "
      "comments go on the reviewed version",
      review.HeadSHA, (*mr)->HeadSHA);
}

}  // namespace

base::Status postFindings(const base::Context& ctx, scm::Client& scmClient,
                          const scm::ReviewRef& ref,
                          const review::ReviewResult& result, int64_t minScore,
                          std::FILE* out, std::FILE* err,
                          const InlineThresholds& thresholds,
                          std::optional<size_t> maxInlineComments) {
  static const scm::Review kEmpty;
  const scm::Review& review = result.Review ? *result.Review : kEmpty;
  if (auto* gl = dynamic_cast<gitlab::Client*>(&scmClient)) {
    NoteMovedHead(ctx, *gl, ref, review);
  }

  int skipCount = 0;
  int heldInvalid = 0;
  int heldLowScore = 0;
  std::vector<const findings::Finding*> postable;
  std::vector<const findings::Finding*> held_below;
  for (const findings::Finding& f : result.Findings) {
    switch (classify(f, minScore, thresholds)) {
      case Holdback::kNoLine:
        ++skipCount;
        continue;
      case Holdback::kInvalid:
        ++skipCount;
        ++heldInvalid;
        continue;
      case Holdback::kLowScore:
        ++skipCount;
        ++heldLowScore;
        continue;
      case Holdback::kBelowThreshold:
        ++skipCount;
        held_below.push_back(&f);
        continue;
      case Holdback::kNone:
        postable.push_back(&f);
        break;
    }
  }
  base::Logf(
      "Held back from inline posting: {} invalid, {} below anchor score {}",
      heldInvalid, heldLowScore, minScore);
  if (!thresholds.MinSeverity.empty() || !thresholds.MinConfidence.empty()) {
    base::Logf(
        "Held back from inline posting: {} below the inline "
        "thresholds ({})",
        held_below.size(), ThresholdText(thresholds));
  }

  // What our earlier runs left, read only from our own comments.
  auto* history = dynamic_cast<scm::ReviewHistory*>(&scmClient);
  PriorReview prior;
  if (history) {
    std::optional<scm::User> self = result.Self;
    if (!self) {
      auto user = history->CurrentUser(ctx);
      if (!user) return base::Fail(base::Error::Wrap("get user", user.error()));
      self = std::move(*user);
    }
    prior = ReadPriorReview(result.Comments, *self);
  }
  const LivingPlan plan =
      PlanLivingReview(prior, postable, result.Findings, result.AnalyzedFiles);
  base::Logf(
      "Earlier findings: {} still open, {} fixed; {} already posted, {} new",
      plan.StillOpen.size(), plan.Fixed.size(),
      postable.size() - plan.New.size(), plan.New.size());
  // The budget is for comments this run writes: what earlier runs posted
  // is not posted again and takes no part of it.
  InlineBudgetSplit budgeted = SplitInlineBudget(plan.New, maxInlineComments);
  if (!budgeted.Held.empty()) {
    base::Logf(
        "Held back from inline posting: {} over the inline comment budget of "
        "{}",
        budgeted.Held.size(), *maxInlineComments);
    skipCount += static_cast<int>(budgeted.Held.size());
  }

  findings::SummaryRecord record;
  record.HeadSHA = review.HeadSHA;
  record.BaseSHA = review.BaseSHA;
  int inlineCount = 0;
  for (const findings::Finding* f : budgeted.Posted) {
    findings::TrackedFinding tracked = Track(*f);
    const std::string body = findings::FormatInlineComment(*f) + "\n" +
                             findings::FindingMarker(tracked.Fingerprint);
    base::Status st = postInline(ctx, scmClient, ref, review, *f, body);
    if (!st && ctx.Done()) {
      return base::Fail(base::Error::Wrap(
          fmt::format("post inline comment for {}", base::Quote(f->Title)),
          st.error()));
    }
    if (!st) {
      writeText(err, fmt::format(
                         "warning: failed to post inline comment for {}: {}\n",
                         base::Quote(f->Title),
                         base::TerminalSafe(st.error().message())));
      continue;
    }
    ++inlineCount;
    record.Findings.push_back(std::move(tracked));
  }
  record.Findings.insert(record.Findings.end(), plan.StillOpen.begin(),
                         plan.StillOpen.end());

  if (history && history->CanResolveThreads()) {
    const std::string note = ResolutionNote(review.HeadSHA);
    for (const std::string& thread : plan.Resolve) {
      if (base::Status st = history->ResolveThread(ctx, ref, thread, note);
          !st) {
        writeText(
            err, fmt::format("warning: failed to resolve thread {}: {}\n",
                             thread, base::TerminalSafe(st.error().message())));
      }
    }
  }

  std::string summary = findings::FormatSummary(
      result.Findings, result.FileErrors.value_or(std::vector<std::string>{}));
  summary += NotReviewedSection(result.NotReviewed);
  if (!held_below.empty()) {
    summary += BelowThresholdsSection(held_below, thresholds);
  }
  if (!budgeted.Held.empty()) {
    summary += OverBudgetSection(budgeted.Held, *maxInlineComments);
  }
  summary += FormatHistorySection(static_cast<size_t>(inlineCount), plan) +
             "\n" + findings::SummaryMarker(record);
  if (prior.Summary) {
    base::Status st =
        history->EditComment(ctx, ref, prior.Summary->ID, summary);
    if (st) {
      writeText(out,
                fmt::format("Posted {} inline findings, skipped {} (no "
                            "line number), and updated the summary on {}\n",
                            inlineCount, skipCount, ref.URL));
      return base::Ok();
    }
    writeText(err, fmt::format("warning: failed to update the summary, "
                               "posting a new one: {}\n",
                               base::TerminalSafe(st.error().message())));
  }
  if (base::Status st = postSummary(ctx, scmClient, ref, review, summary);
      !st) {
    return base::Fail(base::Error::Wrap("post summary", st.error()));
  }
  writeText(out, fmt::format("Posted {} inline findings, skipped {} (no line "
                             "number), and summary to {}\n",
                             inlineCount, skipCount, ref.URL));
  return base::Ok();
}

std::vector<const findings::Finding*> PostableFindings(
    const std::vector<findings::Finding>& list, int64_t minScore,
    const InlineThresholds& thresholds) {
  std::vector<const findings::Finding*> out;
  for (const findings::Finding& f : list) {
    if (classify(f, minScore, thresholds) == Holdback::kNone) {
      out.push_back(&f);
    }
  }
  return out;
}

InlineBudgetSplit SplitInlineBudget(
    const std::vector<const findings::Finding*>& fresh,
    std::optional<size_t> budget) {
  InlineBudgetSplit out;
  if (!budget || fresh.size() <= *budget) {
    out.Posted = fresh;
    return out;
  }
  std::vector<size_t> order(fresh.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<std::pair<int, int>> rank;
  rank.reserve(fresh.size());
  for (const findings::Finding* f : fresh) {
    rank.emplace_back(Rank(config::kSeverityWords, f->Severity),
                      Rank(config::kConfidenceWords, f->Confidence));
  }
  // The index settles ties, so the order is total and a plain sort is
  // stable enough.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (rank[a] != rank[b]) return rank[a] > rank[b];
    return a < b;
  });
  std::vector<char> kept(fresh.size(), 0);
  for (size_t k = 0; k < *budget; ++k) kept[order[k]] = 1;
  for (size_t i = 0; i < fresh.size(); ++i) {
    (kept[i] ? out.Posted : out.Held).push_back(fresh[i]);
  }
  return out;
}

base::Status postInline(const base::Context& ctx, scm::Client& scmClient,
                        const scm::ReviewRef& ref, const scm::Review& review,
                        const findings::Finding& f, std::string_view body) {
  if (auto* gl = dynamic_cast<gitlab::Client*>(&scmClient)) {
    return postGitLabInline(ctx, *gl, ref, review, f, body);
  }
  if (auto* fj = dynamic_cast<forgejo::Client*>(&scmClient)) {
    return postForgejoInline(ctx, *fj, ref, review, f, body);
  }
  return base::Fail(unsupportedClient(scmClient));
}

base::Status postGitLabInline(const base::Context& ctx, gitlab::Client& c,
                              const scm::ReviewRef& ref,
                              const scm::Review& review,
                              const findings::Finding& f,
                              std::string_view body) {
  if (!f.Resolved) return base::Fail("no resolved anchor");
  gitlab::models::MergeRequest mr;
  mr.ProjectID = ref.ProjectID;
  mr.IID = ref.Number;

  gitlab::models::GitLabPosition pos;
  pos.PositionType = "text";
  // The diff refs read when the review began: the lines found are lines of
  // that version, whatever was pushed since. Without all three,
  // PostInlineDiscussion reads the current ones.
  pos.BaseSHA = review.BaseSHA;
  pos.StartSHA = review.StartSHA;
  pos.HeadSHA = review.HeadSHA;
  pos.OldPath = f.Resolved->OldPath;
  pos.NewPath = f.Resolved->NewPath;
  pos.OldLine = f.Resolved->OldLine;
  pos.NewLine = f.Resolved->NewLine;
  return c.PostInlineDiscussion(ctx, &mr, std::move(pos), body);
}

base::Status postForgejoInline(const base::Context& ctx, forgejo::Client& c,
                               const scm::ReviewRef& ref,
                               const scm::Review& review,
                               const findings::Finding& f,
                               std::string_view body) {
  if (!f.Resolved) return base::Fail("no resolved anchor");
  forgejo::ForgejoPosition pos;
  pos.Path = f.Resolved->NewPath;
  pos.NewPosition = f.Resolved->NewLine;
  pos.OldPosition = f.Resolved->OldLine;
  return c.PostInlineReviewComment(ctx, ref.Owner, ref.Repo, ref.Number,
                                   review.HeadSHA, std::move(pos), body);
}

base::Status postSummary(const base::Context& ctx, scm::Client& scmClient,
                         const scm::ReviewRef& ref,
                         const scm::Review& /*review*/, std::string_view body) {
  if (auto* gl = dynamic_cast<gitlab::Client*>(&scmClient)) {
    auto mr = gl->GetMergeRequest(ctx, ref.ProjectID, ref.Number);
    if (!mr) {
      return base::Fail(base::Error::Wrap("get merge request", mr.error()));
    }
    return gl->PostSummaryComment(ctx, mr->get(), body);
  }
  if (auto* fj = dynamic_cast<forgejo::Client*>(&scmClient)) {
    return fj->PostSummaryComment(ctx, ref.Owner, ref.Repo, ref.Number, body);
  }
  return base::Fail(unsupportedClient(scmClient));
}

}  // namespace cmd
