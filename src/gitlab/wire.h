// Records that mirror the GitLab server's JSON and their decoders. Only the
// keys listed are read; absent keys and null leave a field empty, while a
// value of another JSON type fails the whole answer. Internal to the client.
#ifndef ORVIK_GITLAB_WIRE_H_
#define ORVIK_GITLAB_WIRE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "gitlab/client.h"
#include "gitlab/models/time.h"
#include "scm/transport.h"

namespace gitlab {

struct gitlabAuthor {
  std::string Name;
  std::string Username;
  int64_t ID = 0;
};

struct gitlabPipeline {
  std::string Status;
};

struct gitlabMR {
  int64_t ID = 0;
  int64_t IID = 0;
  std::string Title;
  std::string Description;
  std::string State;
  std::string SourceBranch;
  std::string TargetBranch;
  gitlabAuthor Author;
  models::Time CreatedAt;
  models::Time UpdatedAt;
  std::string WebURL;
  std::vector<std::string> Labels;
  std::string MergeStatus;
  gitlabDiffRef DiffRefs;
  std::optional<gitlabPipeline> HeadPipeline;
  std::string ChangesCount;  // a string on the wire: "1000+" happens
};

// Also the shape of each element of the changes endpoint's `changes`.
struct gitlabDiff {
  std::string OldPath;
  std::string NewPath;
  bool NewFile = false;
  bool RenamedFile = false;
  bool DeletedFile = false;
  std::string Diff;
};
using gitlabChange = gitlabDiff;

struct gitlabChanges {
  std::vector<gitlabChange> Changes;
};

struct gitlabPosition {
  std::string OldPath;
  std::string NewPath;
  std::optional<int64_t> OldLine;
  std::optional<int64_t> NewLine;
};

struct gitlabNote {
  int64_t ID = 0;
  std::string Body;
  gitlabAuthor Author;
  models::Time CreatedAt;
  bool System = false;
  bool Resolvable = false;
  bool Resolved = false;
  std::optional<gitlabPosition> Position;
};

struct gitlabDiscussion {
  std::string ID;
  std::vector<gitlabNote> Notes;
  std::optional<bool> Resolved;
};

struct gitlabCommit {
  std::string ID;
};

// The repository compare endpoint's answer.
struct gitlabCompare {
  std::vector<gitlabCommit> Commits;
  std::vector<gitlabDiff> Diffs;
  // The server gave up computing the diffs: they may be incomplete.
  bool CompareTimeout = false;
};

struct gitlabFile {
  std::string FileName;
  std::string FilePath;
  int64_t Size = 0;
  std::string Ref;
  std::string BlobID;
  std::string CommitID;
  std::string Encoding;
  std::string Content;
  std::string ContentSHA256;
};

struct gitlabSearchBlob {
  std::string Basename;
  std::string Data;
  std::string Path;
  std::string Filename;
  std::string Ref;
  int64_t Startline = 0;
};

struct gitlabTreeNode {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Path;
};

struct gitlabApproval {
  bool Approved = false;
  std::vector<gitlabAuthor> ApprovedBy;
};

struct gitlabPipelineInfo {
  int64_t ID = 0;
  std::string Status;
  std::string Ref;
  std::string WebURL;
};

struct gitlabStage {
  std::string Name;
  std::string Status;
};

struct gitlabPipelineDetail {
  std::vector<gitlabStage> Stages;
};

// Decoders for doJSON: fill `*out` from the answer, or fail with the type
// mismatch.
scm::Transport::Decoder Into(gitlabAuthor* out);
scm::Transport::Decoder Into(gitlabCompare* out);
scm::Transport::Decoder Into(gitlabMR* out);
scm::Transport::Decoder Into(gitlabChanges* out);
scm::Transport::Decoder Into(std::vector<gitlabDiff>* out);
scm::Transport::Decoder Into(gitlabNote* out);
scm::Transport::Decoder Into(std::vector<gitlabNote>* out);
scm::Transport::Decoder Into(gitlabDiscussion* out);
scm::Transport::Decoder Into(std::vector<gitlabDiscussion>* out);
scm::Transport::Decoder Into(gitlabFile* out);
scm::Transport::Decoder Into(std::vector<gitlabSearchBlob>* out);
scm::Transport::Decoder Into(std::vector<gitlabTreeNode>* out);
scm::Transport::Decoder Into(gitlabApproval* out);
scm::Transport::Decoder Into(std::vector<gitlabPipelineInfo>* out);
scm::Transport::Decoder Into(gitlabPipelineDetail* out);

}  // namespace gitlab

#endif  // ORVIK_GITLAB_WIRE_H_
