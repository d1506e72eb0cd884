/*
 * Decides how much of a change an incremental review must analyse. The checks run in order: our
 * own earlier summary record, a history client, a head commit, an unchanged base, then whether the
 * last reviewed head is an ancestor of the current one. The first check that fails yields a full
 * review with a progress line naming the reason. Only when every check passes are the changed
 * files narrowed to those the change still touches.
 */
#include "cmd/incremental.h"

#include <fmt/format.h>

#include <set>

#include "cmd/living.h"

namespace cmd {
namespace {

// Eight characters for messages. A shorter string comes back whole, because substr clamps the
// count.
std::string_view Short(std::string_view sha) { return sha.substr(0, 8); }

// Files left as nullopt means every file is analysed.
IncrementalScope Everything(std::string why) {
  return {std::nullopt,
          fmt::format("Incremental review: {}; reviewing every file", why)};
}

}  // namespace

IncrementalScope PlanIncremental(const base::Context& ctx,
                                 scm::ReviewHistory* history,
                                 const scm::ReviewRef& ref,
                                 const scm::Review& review,
                                 const std::vector<scm::Change>& changes,
                                 const std::vector<scm::Comment>& comments,
                                 const scm::User& self) {
  const PriorReview prior = ReadPriorReview(comments, self);
  // A record without a head counts the same as no record, since there is nothing to compare from.
  if (!prior.Record || prior.Record->HeadSHA.empty()) {
    return Everything("no earlier summary of ours on the change");
  }
  const findings::SummaryRecord& last = *prior.Record;
  if (history == nullptr) {
    return Everything("this provider cannot compare commits");
  }
  if (review.HeadSHA.empty()) {
    return Everything("the server names no head commit for the change");
  }
  // Another base brings other code under the same files: what the change
  // does may read differently even where its own lines did not move.
  if (last.BaseSHA != review.BaseSHA) {
    return Everything(
        fmt::format("the base changed since the last review ({} "
                    "is now {})",
                    Short(last.BaseSHA), Short(review.BaseSHA)));
  }
  // Compare is the only server request here. It is reached only after every local check has
  // passed, so the earlier fallbacks make no request.
  auto compared = history->Compare(ctx, ref, last.HeadSHA, review.HeadSHA);
  if (!compared) {
    return Everything(fmt::format("comparing {} with {} failed: {}",
                                  Short(last.HeadSHA), Short(review.HeadSHA),
                                  compared.error().message()));
  }
  if (!compared->Ancestor) {
    return Everything(fmt::format(
        "the last reviewed head {} is not an ancestor of {} (force push or "
        "rebase)",
        Short(last.HeadSHA), Short(review.HeadSHA)));
  }
  // Files the comparison names but the change no longer touches have
  // nothing to analyse; a renamed file counts by either name.
  const std::set<std::string, std::less<>> touched(compared->Files.begin(),
                                                   compared->Files.end());
  std::vector<std::string> files;
  // Keeps the order of `changes` and adds each change at most once, by its current path. For
  // example, with touched {old.py, new.py, reverted.py}, the change new.py (from old.py) is kept,
  // and reverted.py is dropped because no change names it.
  for (const scm::Change& ch : changes) {
    if (touched.contains(ch.FilePath) ||
        (!ch.OldPath.empty() && touched.contains(ch.OldPath))) {
      files.push_back(ch.FilePath);
    }
  }
  IncrementalScope out;
  // For example, "1 of 3 changed files": the kept files against every file of the change.
  out.Line = fmt::format(
      "Incremental review: {} of {} changed files changed since {}; "
      "analyzing only those",
      files.size(), changes.size(), Short(last.HeadSHA));
  out.Files = std::move(files);
  return out;
}

}  // namespace cmd
