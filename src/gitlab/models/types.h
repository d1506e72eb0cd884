// Records the GitLab client exchanges with its callers: the merge request,
// its diffs, changed files and comments, positions for inline discussions and
// the answers of the further merge-request operations. Plain values; safe to
// copy between threads.
#ifndef ORVIK_GITLAB_MODELS_TYPES_H_
#define ORVIK_GITLAB_MODELS_TYPES_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gitlab/models/time.h"

namespace gitlab::models {

// JSON keys: name, username.
struct Author {
  std::string Name;
  std::string Username;
  int64_t ID = 0;  // not part of the JSON
};

// A position in a merge request's diff. JSON keys: position_type, base_sha,
// start_sha, head_sha (always written), old_path, new_path (left out when
// empty), old_line, new_line (left out when absent).
struct GitLabPosition {
  std::string PositionType;
  std::string BaseSHA;
  std::string StartSHA;
  std::string HeadSHA;
  std::string OldPath;
  std::string NewPath;
  std::optional<int64_t> OldLine;
  std::optional<int64_t> NewLine;
};

nlohmann::ordered_json ToJSON(const GitLabPosition& position);

struct MergeRequest {
  std::string ProjectID;  // as the caller passed it, not escaped
  int64_t ID = 0;
  int64_t IID = 0;
  std::string Title;
  std::string Description;
  std::string State;
  std::string SourceBranch;
  std::string TargetBranch;
  models::Author Author;
  std::string WebURL;
  std::vector<std::string> Labels;
  std::string MergeStatus;
  std::string HeadSHA;
  // Only BaseSHA, StartSHA and HeadSHA are filled.
  GitLabPosition DiffRefs;
};

// One file's diff as the diffs endpoint gives it (not the diff parser's
// RawDiff). JSON keys: file_path, old_path, new_path, raw_diff.
struct RawDiff {
  std::string FilePath;
  std::string OldPath;
  std::string NewPath;
  std::string RawDiff;
};

// JSON keys: path, old_path, blob_sha (left out when empty).
struct ChangedFile {
  std::string Path;
  std::string OldPath;
  std::string BlobSHA;  // never filled by the client
};

// JSON keys: id, body, file_path (left out when empty), line (left out when
// absent), author.
struct ExistingComment {
  int64_t ID = 0;
  std::string Body;
  std::string FilePath;
  std::optional<int64_t> Line;
  models::Author Author;
  // Not part of the JSON; empty or false when read from the notes.
  std::string DiscussionID{};
  bool Resolvable = false;
  bool Resolved = false;
};

struct Note {
  int64_t ID = 0;
  std::string Body;
  models::Author Author;
  Time CreatedAt;
  bool System = false;
  bool Resolvable = false;
};

struct ListCommentsResponse {
  std::vector<Note> Notes;
};

struct FileAtRefResponse {
  std::string FilePath;
  std::string Ref;
  int64_t Size = 0;
  std::string Content;
  std::string Encoding;  // always "text": Content is decoded
  std::string ContentSHA256;
};

// Request body of an inline discussion: position first, then body.
struct InlineDiscussionPayload {
  GitLabPosition Position;
  std::string Body;
};

nlohmann::ordered_json ToJSON(const InlineDiscussionPayload& payload);

struct SuggestionPosition {
  std::string BaseSHA;
  std::string StartSHA;
  std::string HeadSHA;
  std::string PositionType;
  std::string NewPath;
  int64_t NewLine = 0;
};

struct SuggestionResponse {
  std::string DiscussionID;
  int64_t NoteID = 0;
  std::string Body;
  SuggestionPosition Position;
};

struct ReplyToDiscussionResponse {
  int64_t NoteID = 0;
  std::string DiscussionID;
  std::string Body;
  models::Author Author;
  Time CreatedAt;
};

struct ResolveCommentResponse {
  std::string ID;
  bool Resolved = false;
  Author ResolvedBy;
};

struct SetLabelsResponse {
  std::vector<std::string> Labels;
  std::string Title;
};

struct DiffStats {
  int64_t TotalFilesChanged = 0;
  int64_t TotalAdditions = 0;
  int64_t TotalDeletions = 0;
};

struct MRFileEntry {
  std::string FilePath;
  bool NewFile = false;
  bool RenamedFile = false;
};

struct MRInfoResponse {
  std::string Title;
  std::string Description;
  std::string State;
  std::string SourceBranch;
  std::string TargetBranch;
  models::Author Author;
  Time CreatedAt;
  Time UpdatedAt;
  std::string WebURL;
  std::vector<std::string> Labels;
  std::string MergeStatus;
  std::string PipelineStatus;
  models::DiffStats DiffStats;
  std::vector<MRFileEntry> Files;
};

struct ApproveMRResponse {
  bool Approved = false;
  Author Approver;
};

struct PipelineStage {
  std::string Name;
  std::string Status;
};

struct PipelineStatusResponse {
  int64_t PipelineID = 0;
  std::string Status;
  std::string Ref;
  std::string WebURL;
  std::vector<PipelineStage> Stages;
};

struct SearchResult {
  std::string FilePath;
  int64_t Line = 0;
  std::string Content;
  std::string Ref;
};

struct SearchCodeResponse {
  int64_t Total = 0;
  std::vector<SearchResult> Results;
};

struct TreeEntry {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Path;
};

struct ProjectTreeResponse {
  std::vector<TreeEntry> Entries;
};

}  // namespace gitlab::models

#endif  // ORVIK_GITLAB_MODELS_TYPES_H_
