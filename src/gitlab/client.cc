/*
 * Implements a GitLab REST client over an scm::Transport. It fetches merge requests, their diffs
 * and changed files, file contents at a ref, and notes and discussions, and builds the scm methods
 * GetReview, ListChanges and ListReviewComments on top of those. Paged listings go through
 * GetAllPages, which follows NextPageURL until GitLab signals the last page or scm::kMaxPages is
 * passed. Project IDs and file paths pass through base::PathEscape before entering a URL. The
 * client owns its transport and closes it in Close and again in the destructor.
 */
#include "gitlab/client.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/base64.h"
#include "base/text.h"
#include "base/url_escape.h"
#include "gitlab/wire.h"
#include "scm/paging.h"

namespace gitlab {
namespace {

// Failure message for every method handed a null MergeRequest pointer.
constexpr char kMergeRequestRequired[] = "merge request is required";

// The author is built in the order name, username, id.
models::Author ToAuthor(const gitlabAuthor& a) {
  return models::Author{a.Name, a.Username, a.ID};
}

// The address of the page after the one `resp` answered for `url`, or
// nothing on the last page. The Link header's next entry is what GitLab asks
// clients to follow (it alone survives keyset paging and listings of more
// than 10,000 records); only its query is taken, so that every page goes to
// the configured server even when GitLab names itself by another address.
// Without it, x-next-page (empty on the last page) decides.
std::optional<std::string> NextPageURL(const std::string& url,
                                       const scm::HTTPResponse& resp) {
  if (auto next = scm::NextLinkTarget(resp.Header("link"))) {
    std::string_view query = scm::QueryOf(*next);
    if (!query.empty()) return scm::WithQuery(url, query);
  }
  const std::string next_page = resp.Header("x-next-page");
  // from_chars must consume the whole trimmed value and yield at least 1, so "3" leads to page 3,
  // while "", "0", "-1" or "3a" end the listing.
  std::string_view page = base::TrimSpace(next_page);
  long long n = 0;
  auto [ptr, ec] = std::from_chars(page.data(), page.data() + page.size(), n);
  if (!page.empty() && ec == std::errc() && ptr == page.data() + page.size() &&
      n >= 1) {
    return scm::WithPage(url, n);
  }
  return std::nullopt;
}

// Every page of the listing that starts at `url`, in order; any failing page
// fails the whole listing.
template <typename T>
base::Result<std::vector<T>> GetAllPages(scm::Transport& transport,
                                         const base::Context& ctx,
                                         const std::string& url) {
  std::vector<T> all;
  std::string page_url = url;
  // The counter only caps the number of requests; page_url is what advances from one page to the
  // next.
  for (int page = 1;; ++page) {
    if (page > scm::kMaxPages) return base::Fail(scm::TooManyPages(url));
    auto resp = transport.doRequest(ctx, "GET", page_url, std::nullopt);
    if (!resp) return base::Fail(resp.error());
    std::vector<T> batch;
    if (auto st = scm::DecodeJSON(resp->Body, Into(&batch)); !st) {
      return base::Fail(st.error());
    }
    all.insert(all.end(), std::make_move_iterator(batch.begin()),
               std::make_move_iterator(batch.end()));
    // The current page's URL is passed in, so the next page's query is built from it.
    std::optional<std::string> next = NextPageURL(page_url, *resp);
    if (!next) return all;
    page_url = std::move(*next);
  }
}

}  // namespace

Client::Client(std::unique_ptr<scm::Transport> transport)
    : transport_(std::move(transport)) {}

// The destructor closes the transport even after an explicit Close, so the transport's Close can
// run twice.
Client::~Client() { transport_->Close(); }

void Client::Close() { transport_->Close(); }

base::Result<std::unique_ptr<Client>> NewClientFromConfig(Config cfg) {
  auto transport = scm::Transport::New(scm::kGitLabFlavor, std::move(cfg));
  if (!transport) return base::Fail(transport.error());
  return std::make_unique<Client>(std::move(*transport));
}

// The suffix is appended right after the IID without escaping, so "" names the merge request
// itself and "/diffs?per_page=100" carries its own query.
std::string Client::MrURL(std::string_view projectID, int64_t mrIID,
                          std::string_view suffix) const {
  return transport_->apiURL(fmt::format("/projects/{}/merge_requests/{}{}",
                                        base::PathEscape(projectID), mrIID,
                                        suffix));
}

base::Result<std::shared_ptr<models::MergeRequest>> Client::GetMergeRequest(
    const base::Context& ctx, std::string_view projectID, int64_t mrIID) {
  gitlabMR raw;
  if (auto st = transport_->doJSON(ctx, "GET", MrURL(projectID, mrIID, ""),
                                   nullptr, Into(&raw));
      !st) {
    return base::Fail(st.error());
  }
  auto mr = std::make_shared<models::MergeRequest>();
  mr->ProjectID = std::string(projectID);
  mr->ID = raw.ID;
  mr->IID = raw.IID;
  mr->Title = std::move(raw.Title);
  mr->Description = std::move(raw.Description);
  mr->State = std::move(raw.State);
  mr->SourceBranch = std::move(raw.SourceBranch);
  mr->TargetBranch = std::move(raw.TargetBranch);
  mr->Author = ToAuthor(raw.Author);
  mr->WebURL = std::move(raw.WebURL);
  mr->Labels = std::move(raw.Labels);
  mr->MergeStatus = std::move(raw.MergeStatus);
  // HeadSHA must be copied before the move below, which leaves raw.DiffRefs.HeadSHA in a
  // moved-from state.
  mr->HeadSHA = raw.DiffRefs.HeadSHA;
  mr->DiffRefs.BaseSHA = std::move(raw.DiffRefs.BaseSHA);
  mr->DiffRefs.StartSHA = std::move(raw.DiffRefs.StartSHA);
  mr->DiffRefs.HeadSHA = std::move(raw.DiffRefs.HeadSHA);
  return mr;
}

// Fetches the whole merge request and keeps only its diff refs.
base::Result<gitlabDiffRef> Client::GetMRDiffRefs(const base::Context& ctx,
                                                  std::string_view projectID,
                                                  int64_t mrIID) {
  gitlabMR raw;
  if (auto st = transport_->doJSON(ctx, "GET", MrURL(projectID, mrIID, ""),
                                   nullptr, Into(&raw));
      !st) {
    return base::Fail(st.error());
  }
  return raw.DiffRefs;
}

base::Result<std::vector<models::RawDiff>> Client::GetDiffs(
    const base::Context& ctx, const models::MergeRequest* mr) {
  if (mr == nullptr) return base::Fail(kMergeRequestRequired);
  auto raw = GetAllPages<gitlabDiff>(
      *transport_, ctx, MrURL(mr->ProjectID, mr->IID, "/diffs?per_page=100"));
  if (!raw) return base::Fail(raw.error());
  std::vector<models::RawDiff> diffs;
  diffs.reserve(raw->size());
  for (gitlabDiff& d : *raw) {
    // The first member gets a copy of NewPath because the same braced list later moves from it;
    // braced lists evaluate left to right, so the copy always comes first.
    diffs.push_back(models::RawDiff{d.NewPath, std::move(d.OldPath),
                                    std::move(d.NewPath), std::move(d.Diff)});
  }
  return diffs;
}

base::Result<std::vector<models::ChangedFile>> Client::ListChangedFiles(
    const base::Context& ctx, const models::MergeRequest* mr) {
  if (mr == nullptr) return base::Fail(kMergeRequestRequired);
  gitlabChanges raw;
  // The changes endpoint is one request with no paging; each file's third member is left empty.
  if (auto st = transport_->doJSON(ctx, "GET",
                                   MrURL(mr->ProjectID, mr->IID, "/changes"),
                                   nullptr, Into(&raw));
      !st) {
    return base::Fail(st.error());
  }
  std::vector<models::ChangedFile> files;
  files.reserve(raw.Changes.size());
  for (gitlabChange& c : raw.Changes) {
    files.push_back(
        models::ChangedFile{std::move(c.NewPath), std::move(c.OldPath), ""});
  }
  return files;
}

base::Result<models::FileAtRefResponse> Client::GetFileAtRefDetails(
    const base::Context& ctx, std::string_view projectID,
    std::string_view filePath, std::string_view ref) {
  std::string url = transport_->apiURL(fmt::format(
      "/projects/{}/repository/files/{}?ref={}", base::PathEscape(projectID),
      base::PathEscape(filePath), base::QueryEscape(ref)));
  gitlabFile raw;
  if (auto st = transport_->doJSON(ctx, "GET", url, nullptr, Into(&raw)); !st) {
    return base::Fail(st.error());
  }
  std::string content = std::move(raw.Content);
  // Content is decoded only when it is Base64 and not empty; the returned encoding is "text" in
  // every case.
  if (raw.Encoding == "base64" && !content.empty()) {
    // Content that is not valid Base64 is handed on as the server sent it.
    if (auto decoded = base::DecodeBase64(content)) {
      content = std::move(*decoded);
    }
  }
  return models::FileAtRefResponse{std::move(raw.FilePath),
                                   std::move(raw.Ref),
                                   raw.Size,
                                   std::move(content),
                                   "text",
                                   std::move(raw.ContentSHA256)};
}

base::Result<std::string> Client::GetFileAtRef(const base::Context& ctx,
                                               std::string_view projectID,
                                               std::string_view filePath,
                                               std::string_view ref) {
  // Only the content is kept; the file's metadata is dropped.
  auto details = GetFileAtRefDetails(ctx, projectID, filePath, ref);
  if (!details) return base::Fail(details.error());
  return std::move(details->Content);
}

base::Result<std::optional<std::string>> Client::ReadFile(
    const base::Context& ctx, const scm::ReviewRef& ref, std::string_view path,
    std::string_view branch) {
  auto resp = transport_->doRequest(
      ctx, "GET",
      transport_->apiURL(
          fmt::format("/projects/{}/repository/files/{}/raw?ref={}",
                      base::PathEscape(ref.ProjectID), base::PathEscape(path),
                      base::QueryEscape(branch))),
      std::nullopt);
  // A 404 APIError becomes an empty optional, so callers can tell a file missing at that branch
  // from a failed request; any other failure is passed on.
  if (!resp) {
    if (const auto* api = resp.error().As<scm::APIError>();
        api != nullptr && api->StatusCode == 404) {
      return std::optional<std::string>();
    }
    return base::Fail(resp.error());
  }
  return std::optional<std::string>(std::move(resp->Body));
}

base::Result<std::vector<models::ExistingComment>> Client::ListExistingComments(
    const base::Context& ctx, const models::MergeRequest* mr) {
  if (mr == nullptr) return base::Fail(kMergeRequestRequired);
  auto discussions = GetAllPages<gitlabDiscussion>(
      *transport_, ctx,
      MrURL(mr->ProjectID, mr->IID, "/discussions?per_page=100"));
  // Any failure of the discussions listing falls back, not only a permission one; if the notes
  // listing then fails too, its error is what the caller sees.
  if (!discussions) {
    // Tokens that may read notes but not discussions still see the comments,
    // only without their positions.
    return listNotesAsExistingComments(ctx, *mr);
  }
  std::vector<models::ExistingComment> comments;
  for (const gitlabDiscussion& d : *discussions) {
    for (const gitlabNote& n : d.Notes) {
      // System notes are left out.
      if (n.System) continue;
      models::ExistingComment c;
      c.ID = n.ID;
      c.Body = n.Body;
      c.Author = ToAuthor(n.Author);
      c.DiscussionID = d.ID;
      c.Resolvable = n.Resolvable;
      c.Resolved = n.Resolved;
      if (n.Position) {
        // A deleted file has no new path, so the old path is used; the line likewise falls back to
        // the old side when the new side has none.
        c.FilePath = n.Position->NewPath.empty() ? n.Position->OldPath
                                                 : n.Position->NewPath;
        c.Line =
            n.Position->NewLine ? n.Position->NewLine : n.Position->OldLine;
      }
      comments.push_back(std::move(c));
    }
  }
  return comments;
}

base::Result<std::vector<models::ExistingComment>> Client::ListComments(
    const base::Context& ctx, const models::MergeRequest* mr) {
  return ListExistingComments(ctx, mr);
}

base::Result<std::vector<models::ExistingComment>>
Client::listNotesAsExistingComments(const base::Context& ctx,
                                    const models::MergeRequest& mr) {
  // Notes come oldest first, with system notes left out; DiscussionID, FilePath, Line and the
  // resolve flags stay at their defaults.
  auto notes = fetchMergeRequestNotes(ctx, mr.ProjectID, mr.IID, "asc", false);
  if (!notes) return base::Fail(notes.error());
  std::vector<models::ExistingComment> comments;
  comments.reserve(notes->Notes.size());
  for (models::Note& n : notes->Notes) {
    models::ExistingComment c;
    c.ID = n.ID;
    c.Body = std::move(n.Body);
    c.Author = std::move(n.Author);
    comments.push_back(std::move(c));
  }
  return comments;
}

base::Result<models::ListCommentsResponse> Client::fetchMergeRequestNotes(
    const base::Context& ctx, std::string_view projectID, int64_t mrIID,
    std::string_view sort, bool includeSystem) {
  std::string suffix = "/notes?per_page=100";
  // Any sort other than "desc" becomes ascending.
  suffix += sort == "desc" ? "&sort=desc" : "&sort=asc";
  auto raw = GetAllPages<gitlabNote>(*transport_, ctx,
                                     MrURL(projectID, mrIID, suffix));
  if (!raw) return base::Fail(raw.error());
  models::ListCommentsResponse out;
  for (gitlabNote& n : *raw) {
    if (n.System && !includeSystem) continue;
    out.Notes.push_back(models::Note{n.ID, std::move(n.Body),
                                     ToAuthor(n.Author), n.CreatedAt, n.System,
                                     n.Resolvable});
  }
  return out;
}

base::Result<std::shared_ptr<scm::Review>> Client::GetReview(
    const base::Context& ctx, scm::ReviewRef ref) {
  auto mr = GetMergeRequest(ctx, ref.ProjectID, ref.Number);
  if (!mr) return base::Fail(mr.error());
  const models::MergeRequest& m = **mr;
  // scm::Review is filled by position: title, state, author's username, source and target
  // branches, head sha, base sha, then start sha.
  return std::make_shared<scm::Review>(
      scm::Review{m.Title, m.State, m.Author.Username, m.SourceBranch,
                  m.TargetBranch, m.HeadSHA, m.DiffRefs.BaseSHA,
                  m.DiffRefs.StartSHA});
}

base::Result<std::vector<scm::Change>> Client::ListChanges(
    const base::Context& ctx, const scm::ReviewRef& ref) {
  // The merge request record is fetched first because ListChangedFiles and GetDiffs both take one;
  // that adds a request before the changes and the paged diffs.
  auto mr = GetMergeRequest(ctx, ref.ProjectID, ref.Number);
  if (!mr) return base::Fail(mr.error());
  auto files = ListChangedFiles(ctx, mr->get());
  if (!files) return base::Fail(files.error());
  auto diffs = GetDiffs(ctx, mr->get());
  if (!diffs) return base::Fail(diffs.error());

  std::map<std::string, std::string, std::less<>> by_path;
  for (const models::RawDiff& d : *diffs) {
    // Each diff is indexed under FilePath and also under NewPath when the two differ; a later diff
    // with the same path replaces an earlier one.
    if (!d.FilePath.empty()) by_path[d.FilePath] = d.RawDiff;
    if (!d.NewPath.empty() && d.NewPath != d.FilePath) {
      by_path[d.NewPath] = d.RawDiff;
    }
  }
  std::vector<scm::Change> changes;
  changes.reserve(files->size());
  std::set<std::string, std::less<>> listed;
  for (models::ChangedFile& f : *files) {
    // The key is the new path, or the old path when the new one is empty.
    const std::string& key = f.Path.empty() ? f.OldPath : f.Path;
    listed.insert(key);
    auto it = by_path.find(key);
    // key refers into f, so the insert and the lookup must happen before f's paths are moved into
    // the change.
    scm::Change change{std::move(f.Path), std::move(f.OldPath), "", ""};
    if (it != by_path.end()) {
      // The diff is copied because one map entry can serve more than one listed file.
      change.Diff = it->second;
    } else {
      change.Error = "no diff for this file in the merge request's diffs";
    }
    changes.push_back(std::move(change));
  }
  // The changes answer stops at the server's own file limit (its
  // changes_count then reads "1000+"), while the paged diffs go on: files
  // beyond that limit are reviewed from the diffs alone.
  for (models::RawDiff& d : *diffs) {
    // Diffs for listed paths are skipped, and inserting each new path stops a repeated diff path
    // from being added twice.
    if (d.FilePath.empty() || listed.contains(d.FilePath)) continue;
    listed.insert(d.FilePath);
    changes.push_back(scm::Change{std::move(d.FilePath), std::move(d.OldPath),
                                  std::move(d.RawDiff), ""});
  }
  return changes;
}

base::Result<std::vector<scm::Comment>> Client::ListReviewComments(
    const base::Context& ctx, const scm::ReviewRef& ref) {
  auto mr = GetMergeRequest(ctx, ref.ProjectID, ref.Number);
  if (!mr) return base::Fail(mr.error());
  auto existing = ListExistingComments(ctx, mr->get());
  if (!existing) return base::Fail(existing.error());
  std::vector<scm::Comment> comments;
  comments.reserve(existing->size());
  for (models::ExistingComment& c : *existing) {
    scm::Comment out{c.ID, std::move(c.Body), std::move(c.Author.Username)};
    out.AuthorID = c.Author.ID;
    out.ThreadID = std::move(c.DiscussionID);
    // Inline follows from having a file path, so comments from the notes fallback, which have
    // none, are never inline and have an empty ThreadID.
    out.Inline = !c.FilePath.empty();
    out.Path = std::move(c.FilePath);
    out.Resolvable = c.Resolvable;
    out.Resolved = c.Resolved;
    comments.push_back(std::move(out));
  }
  return comments;
}

}  // namespace gitlab
