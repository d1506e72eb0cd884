// Records of the Forgejo REST API v1 that the client reads and sends. Plain
// values; only the keys listed beside the fields are read from the server.
#ifndef ORVIK_FORGEJO_TYPES_H_
#define ORVIK_FORGEJO_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace forgejo {

// username, login, full_name, id
struct User {
  std::string Username;
  std::string Login;
  std::string Name;
  int64_t ID = 0;
};

// id, name, full_name, clone_url, default_branch, owner
struct Repository {
  int64_t ID = 0;
  std::string Name;
  std::string FullName;
  std::string CloneURL;
  std::string DefaultBranch;
  std::optional<User> Owner;
};

// label, ref, sha, repo_id, repo
struct PRBranchInfo {
  std::string Label;
  std::string Ref;
  std::string SHA;
  int64_t RepoID = 0;
  Repository Repo;
};

// id, number, title, body, state, merged, sha, base, head, html_url,
// merge_url, user, merge_base
struct PullRequest {
  int64_t ID = 0;
  int64_t Index = 0;
  std::string Title;
  std::string Body;
  std::string State;
  bool Merged = false;
  std::string HeadSHA;  // the server sends no top-level sha: usually empty
  PRBranchInfo Base;
  PRBranchInfo Head;
  std::string HTMLURL;
  std::string MergeURL;
  ::forgejo::User User;
  std::string MergeBase;
};

// filename, previous_filename, status, additions, deletions, changes,
// contents_url, raw_url
struct ChangedFile {
  std::string Filename;
  std::string PreviousFilename;  // set for a renamed file
  std::string Status;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  int64_t Changes = 0;
  std::string ContentsURL;
  std::string RawURL;
};

// id, body, path, position, user, created_at
struct ExistingComment {
  int64_t ID = 0;
  std::string Body;
  std::string Path;
  std::optional<int64_t> Position;
  ::forgejo::User User;
  std::string CreatedAt;  // as the server wrote it
};

// id, body, state, commit_id, comments_count, stale, dismissed, user
struct PullReview {
  int64_t ID = 0;
  std::string Body;
  std::string State;
  std::string CommitID;
  int64_t CommentsCount = 0;
  bool Stale = false;
  bool Dismissed = false;
  ::forgejo::User User;
};

// id, body, path, position, original_position, user, resolver,
// pull_request_review_id: one comment on a line of the diff.
struct PullReviewComment {
  int64_t ID = 0;
  std::string Body;
  std::string Path;
  int64_t Position = 0;          // new-side line, 0 when none
  int64_t OriginalPosition = 0;  // old-side line, 0 when none
  ::forgejo::User User;
  std::optional<::forgejo::User> Resolver;  // absent while unresolved
  int64_t ReviewID = 0;
};

// total_commits, files[].filename: how two commits compare.
struct Compare {
  int64_t TotalCommits = 0;
  std::vector<std::string> Files;
};

// Where an inline comment goes; line numbers are file line numbers.
struct ForgejoPosition {
  std::string Path;  // after the change
  std::optional<int64_t> NewPosition;
  std::optional<int64_t> OldPosition;
};

// path, body, new_position (left out when absent), old_position (likewise)
struct createPullReviewComment {
  std::string Path;
  std::string Body;
  std::optional<int64_t> NewPosition;
  std::optional<int64_t> OldPosition;
};

// event, body (left out when empty), commit_id, comments
struct CreatePullReviewPayload {
  std::string Event;
  std::string Body;
  std::string CommitID;
  std::vector<createPullReviewComment> Comments;
};

}  // namespace forgejo

#endif  // ORVIK_FORGEJO_TYPES_H_
