/*
 * Turns the server's JSON answers into the records of types.h and builds the JSON body for a new
 * review. Each decoder runs a base::JSONReader that gathers problems, while small read functions
 * copy each known key into its field through the Fields helper. decodeRecord and decodeList wrap
 * them and report through Reader::Done. Records nest, so readPullRequest calls readBranch, which
 * calls readRepository, which calls readUser.
 */
#include "forgejo/wire.h"

#include <optional>
#include <string>

#include "base/json_read.h"
#include "fmt/core.h"

namespace forgejo {
namespace {

using nlohmann::json;
using Reader = base::JSONReader;

// Shared wording for the messages of every decoder's reader.
constexpr base::JSONWording kWording{.verb = "cannot unmarshal",
                                     .bool_kind = "boolean"};

// The keys of one record, named "field <type>.<key>" in errors.
base::JSONFields Fields(Reader& r, const json& j, std::string_view type) {
  return r.Fields(j, fmt::format("field {}.", type));
}

void readUser(Reader& r, const json& j, User& out) {
  auto f = Fields(r, j, "User");
  f.Str("username", &out.Username);
  f.Str("login", &out.Login);
  f.Str("full_name", &out.Name);
  f.Int("id", &out.ID);
}

void readRepository(Reader& r, const json& j, Repository& out) {
  auto f = Fields(r, j, "Repository");
  f.Int("id", &out.ID);
  f.Str("name", &out.Name);
  f.Str("full_name", &out.FullName);
  f.Str("clone_url", &out.CloneURL);
  f.Str("default_branch", &out.DefaultBranch);
  // Owner is emplaced only when "owner" is an object, so an absent or null owner leaves it
  // nullopt.
  if (const json* owner = f.Object("owner")) {
    readUser(r, *owner, out.Owner.emplace());
  }
}

void readBranch(Reader& r, const json& j, PRBranchInfo& out) {
  auto f = Fields(r, j, "PRBranchInfo");
  f.Str("label", &out.Label);
  f.Str("ref", &out.Ref);
  f.Str("sha", &out.SHA);
  f.Int("repo_id", &out.RepoID);
  if (const json* repo = f.Object("repo")) readRepository(r, *repo, out.Repo);
}

void readChangedFile(Reader& r, const json& j, ChangedFile& out) {
  auto f = Fields(r, j, "ChangedFile");
  f.Str("filename", &out.Filename);
  f.Str("previous_filename", &out.PreviousFilename);
  f.Str("status", &out.Status);
  f.Int("additions", &out.Additions);
  f.Int("deletions", &out.Deletions);
  f.Int("changes", &out.Changes);
  f.Str("contents_url", &out.ContentsURL);
  f.Str("raw_url", &out.RawURL);
}

void readPullRequest(Reader& r, const json& j, PullRequest& out) {
  auto f = Fields(r, j, "PullRequest");
  f.Int("id", &out.ID);
  f.Int("number", &out.Index);
  f.Str("title", &out.Title);
  f.Str("body", &out.Body);
  f.Str("state", &out.State);
  f.Bool("merged", &out.Merged);
  // The top-level sha goes to HeadSHA, which the adapter does not use; GetReview takes the head
  // branch's sha instead.
  f.Str("sha", &out.HeadSHA);
  if (const json* base = f.Object("base")) readBranch(r, *base, out.Base);
  if (const json* head = f.Object("head")) readBranch(r, *head, out.Head);
  f.Str("html_url", &out.HTMLURL);
  f.Str("merge_url", &out.MergeURL);
  if (const json* user = f.Object("user")) readUser(r, *user, out.User);
  f.Str("merge_base", &out.MergeBase);
}

void readExistingComment(Reader& r, const json& j, ExistingComment& out) {
  auto f = Fields(r, j, "ExistingComment");
  f.Int("id", &out.ID);
  f.Str("body", &out.Body);
  f.Str("path", &out.Path);
  // Position is optional here so an absent position stays distinct from zero, whereas
  // PullReviewComment's positions fall back to 0.
  f.OptInt("position", &out.Position);
  if (const json* user = f.Object("user")) readUser(r, *user, out.User);
  f.Str("created_at", &out.CreatedAt);
}

void readPullReview(Reader& r, const json& j, PullReview& out) {
  auto f = Fields(r, j, "PullReview");
  f.Int("id", &out.ID);
  f.Str("body", &out.Body);
  f.Str("state", &out.State);
  f.Str("commit_id", &out.CommitID);
  f.Int("comments_count", &out.CommentsCount);
  f.Bool("stale", &out.Stale);
  f.Bool("dismissed", &out.Dismissed);
  if (const json* user = f.Object("user")) readUser(r, *user, out.User);
}

void readPullReviewComment(Reader& r, const json& j, PullReviewComment& out) {
  auto f = Fields(r, j, "PullReviewComment");
  f.Int("id", &out.ID);
  f.Str("body", &out.Body);
  f.Str("path", &out.Path);
  f.Int("position", &out.Position);
  f.Int("original_position", &out.OriginalPosition);
  if (const json* user = f.Object("user")) readUser(r, *user, out.User);
  // Resolver is set only when a resolver object is present; ListReviewComments treats its presence
  // as resolved.
  if (const json* resolver = f.Object("resolver")) {
    readUser(r, *resolver, out.Resolver.emplace());
  }
  f.Int("pull_request_review_id", &out.ReviewID);
}

// A whole answer that is one record; null decodes to nothing.
template <typename T, typename Read>
base::Status decodeRecord(const json& j, T& out, std::string_view type,
                          Read read) {
  // Fields are read only when j is an object, so a null answer returns Done with out untouched.
  Reader r(kWording);
  if (r.Object(j, "value", type)) read(r, j, out);
  return r.Done();
}

// A list of records; null decodes to nothing, a null element to an empty
// record.
template <typename T, typename Read>
void readList(Reader& r, const json& j, std::vector<T>& out,
              std::string_view type, Read read) {
  // When r.Array declines j, the function returns before touching out, so out keeps its earlier
  // contents.
  if (!r.Array(j, "value", fmt::format("[]{}", type))) return;
  out.clear();
  out.reserve(j.size());
  for (const json& item : j) {
    T value{};
    // A null element leaves value default-built and still appended; with [{"id":1},{"id":"x"}],
    // out ends with one record and Done reports the second element's error.
    if (r.Object(item, "value", type)) read(r, item, value);
    if (!r.ok()) return;
    out.push_back(std::move(value));
  }
}

template <typename T, typename Read>
base::Status decodeList(const json& j, std::vector<T>& out,
                        std::string_view type, Read read) {
  Reader r(kWording);
  readList(r, j, out, type, read);
  return r.Done();
}

}  // namespace

base::Status DecodePullRequest(const json& j, PullRequest& out) {
  return decodeRecord(j, out, "PullRequest", readPullRequest);
}

base::Status DecodeChangedFiles(const json& j, std::vector<ChangedFile>& out) {
  return decodeList(j, out, "ChangedFile", readChangedFile);
}

base::Status DecodeExistingComment(const json& j, ExistingComment& out) {
  return decodeRecord(j, out, "ExistingComment", readExistingComment);
}

base::Status DecodeExistingComments(const json& j,
                                    std::vector<ExistingComment>& out) {
  return decodeList(j, out, "ExistingComment", readExistingComment);
}

base::Status DecodePullReview(const json& j, PullReview& out) {
  return decodeRecord(j, out, "PullReview", readPullReview);
}

base::Status decodePullReviews(const json& j, std::vector<PullReview>& out) {
  return decodeList(j, out, "PullReview", readPullReview);
}

base::Status decodePullReviewComments(const json& j,
                                      std::vector<PullReviewComment>& out) {
  return decodeList(j, out, "PullReviewComment", readPullReviewComment);
}

base::Status decodeUserRecord(const json& j, User& out) {
  return decodeRecord(j, out, "User", readUser);
}

base::Status decodeCompare(const json& j, Compare& out) {
  Reader r(kWording);
  // A null answer returns here with TotalCommits and Files untouched.
  if (!r.Object(j, "value", "Compare")) return r.Done();
  auto f = Fields(r, j, "Compare");
  f.Int("total_commits", &out.TotalCommits);
  std::vector<ChangedFile> files;
  // The element type is named "CommitAffectedFiles" in errors, and readChangedFile is reused
  // although only each entry's filename is kept.
  if (const json* listed = f.Find("files")) {
    readList(r, *listed, files, "CommitAffectedFiles", readChangedFile);
  }
  // Filenames are appended only after the whole list has decoded cleanly, so a failed list leaves
  // out.Files as it was.
  if (!r.ok()) return r.Done();
  for (ChangedFile& file : files) out.Files.push_back(std::move(file.Filename));
  return r.Done();
}

// ordered_json keeps insertion order, so the body always serializes as event, body, commit_id,
// comments, and comments is present even when empty.
nlohmann::ordered_json EncodePayload(const CreatePullReviewPayload& payload) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["event"] = payload.Event;
  if (!payload.Body.empty()) out["body"] = payload.Body;
  out["commit_id"] = payload.CommitID;
  nlohmann::ordered_json comments = nlohmann::ordered_json::array();
  for (const createPullReviewComment& c : payload.Comments) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["path"] = c.Path;
    item["body"] = c.Body;
    // A position of 0 is still written when it is set; only nullopt leaves the key out.
    if (c.NewPosition) item["new_position"] = *c.NewPosition;
    if (c.OldPosition) item["old_position"] = *c.OldPosition;
    comments.push_back(std::move(item));
  }
  out["comments"] = std::move(comments);
  return out;
}

base::Result<json> ParseFirstValue(std::string_view body) {
  return base::ParseFirstJSON(body, /*repair_utf8=*/false);
}

}  // namespace forgejo
