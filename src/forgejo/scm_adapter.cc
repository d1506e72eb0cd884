/*
 * Adapts the Forgejo client to the scm interface. A pull request becomes an scm::Review, the
 * listed files are paired with sections of the raw diff to become scm::Change entries, and
 * conversation comments and review line comments are merged into one scm::Comment list.
 * ListChanges relies on ListChangedFiles and GetRawDiff, and ListReviewComments makes one extra
 * request for each review that has comments.
 */
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "forgejo/client.h"
#include "forgejo/diff_split.h"

namespace forgejo {

base::Result<std::shared_ptr<scm::Review>> Client::GetReview(
    const base::Context& ctx, scm::ReviewRef ref) {
  auto pr = GetPullRequest(ctx, ref.Owner, ref.Repo, ref.Number);
  if (!pr) return base::Fail(pr.error());
  auto review = std::make_shared<scm::Review>();
  review->Title = std::move(pr->Title);
  review->State = std::move(pr->State);
  review->Author = std::move(pr->User.Username);
  review->SourceBranch = std::move(pr->Head.Ref);
  review->TargetBranch = std::move(pr->Base.Ref);
  // The head side's commit: the server sends no top-level sha.
  review->HeadSHA = std::move(pr->Head.SHA);
  // The merge base is preferred, so the range starts where the head branched off; the base
  // branch's own sha is used only when the server sent no merge_base.
  review->BaseSHA = pr->MergeBase.empty() ? std::move(pr->Base.SHA)
                                          : std::move(pr->MergeBase);
  return review;
}

base::Result<std::vector<scm::Change>> Client::ListChanges(
    const base::Context& ctx, const scm::ReviewRef& ref) {
  auto files = ListChangedFiles(ctx, ref.Owner, ref.Repo, ref.Number);
  if (!files) return base::Fail(files.error());
  auto raw = GetRawDiff(ctx, ref.Owner, ref.Repo, ref.Number);
  if (!raw) return base::Fail(raw.error());
  // Once split, the sections own their text, so the raw body is cleared and its capacity released
  // to avoid holding the diff twice.
  std::vector<DiffSection> sections = SplitRawDiff(*raw);
  raw->clear();
  raw->shrink_to_fit();

  std::vector<ListedFile> listed;
  listed.reserve(files->size());
  for (const ChangedFile& file : *files) {
    listed.push_back(ListedFile{file.Filename, file.PreviousFilename});
  }
  // match is indexed by position in *files and gives the matching section's index or nothing;
  // previous names are passed along so renamed files can be matched.
  std::vector<std::optional<size_t>> match = MatchSections(sections, listed);

  std::vector<scm::Change> changes;
  changes.reserve(files->size());
  // Texts move out of their section on first use; a section shared by a
  // file listed twice is copied from its first change instead.
  std::unordered_map<size_t, size_t> first_use;
  for (size_t i = 0; i < files->size(); ++i) {
    scm::Change change;
    change.FilePath = (*files)[i].Filename;
    if (!match[i]) {
      // A file the list names but the diff lacks would otherwise go
      // unreviewed without a word.
      change.Error = "no section for this file in the pull request's diff";
    } else if (auto seen = first_use.find(*match[i]); seen != first_use.end()) {
      change.Diff = changes[seen->second].Diff;
    } else {
      change.Diff = std::move(sections[*match[i]].text);
      // first_use maps a section index to the position of the change that took its text; if files
      // 0 and 3 both match section 2, change 0 takes the text and records 2→0, and change 3 copies
      // changes[0].Diff.
      first_use.emplace(*match[i], changes.size());
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

base::Result<std::vector<scm::Comment>> Client::ListReviewComments(
    const base::Context& ctx, const scm::ReviewRef& ref) {
  // Conversation comments come first in the result, with Inline left false and no Path.
  auto comments = ListComments(ctx, ref.Owner, ref.Repo, ref.Number);
  if (!comments) return base::Fail(comments.error());
  std::vector<scm::Comment> out;
  out.reserve(comments->size());
  for (ExistingComment& c : *comments) {
    scm::Comment comment{c.ID, std::move(c.Body), std::move(c.User.Username)};
    comment.AuthorID = c.User.ID;
    out.push_back(std::move(comment));
  }
  // Inline comments live in reviews, apart from the conversation.
  auto reviews = ListPullReviews(ctx, ref.Owner, ref.Repo, ref.Number);
  if (!reviews) return base::Fail(reviews.error());
  for (const PullReview& review : *reviews) {
    // Reviews reporting no comments are skipped, which saves one request each.
    if (review.CommentsCount <= 0) continue;
    auto lines =
        ListPullReviewComments(ctx, ref.Owner, ref.Repo, ref.Number, review.ID);
    if (!lines) return base::Fail(lines.error());
    for (PullReviewComment& c : *lines) {
      scm::Comment comment{c.ID, std::move(c.Body), std::move(c.User.Username)};
      comment.AuthorID = c.User.ID;
      comment.Inline = true;
      comment.Path = std::move(c.Path);
      // A comment counts as resolved whenever the server sent a resolver object for it.
      comment.Resolved = c.Resolver.has_value();
      out.push_back(std::move(comment));
    }
  }
  return out;
}

}  // namespace forgejo
