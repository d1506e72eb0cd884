// Provider-neutral view of one code change: provider names, the parsed change
// reference, the records every provider client delivers and the Client
// interface the review engine reads through. Records are plain values; a
// Client is used by one thread at a time.
#ifndef ORVIK_SCM_TYPES_H_
#define ORVIK_SCM_TYPES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace scm {

using Provider = std::string;
inline constexpr std::string_view kGitLab = "gitlab";
inline constexpr std::string_view kForgejo = "forgejo";

// "provider is required"
extern const base::Error ErrMissingProvider;
// "provider must be \"gitlab\" or \"forgejo\""
extern const base::Error ErrUnsupportedProvider;

struct ReviewRef {
  ::scm::Provider Provider;
  std::string Host;
  std::string ProjectID;  // GitLab: project path with groups, not escaped
  std::string Owner;      // Forgejo
  std::string Repo;       // Forgejo
  int64_t Number = 0;
  std::string URL;  // the URL as parsed, trimmed
};

// JSON keys: title, state, author, source_branch, target_branch, head_sha.
struct Review {
  std::string Title;
  std::string State;
  std::string Author;
  std::string SourceBranch;
  std::string TargetBranch;
  std::string HeadSHA;
  // The commit the change's diff starts from (GitLab's diff base, Forgejo's
  // merge base). Not part of the JSON.
  std::string BaseSHA{};
  // GitLab's start commit of the reviewed diff version; inline comments are
  // placed on that version even when the change moves on meanwhile.
  std::string StartSHA{};
};

// JSON keys: file_path, old_path, diff.
struct Change {
  std::string FilePath;
  std::string OldPath;
  std::string Diff;  // hunks; empty when the server gives none
  // Set when the server listed the file but its diff could not be found;
  // the review reports it as a file error instead of skipping the file
  // silently. Not part of the JSON.
  std::string Error{};
};

// JSON keys: id, body, author. The other fields are not part of the JSON:
// they let a later run recognise the comments an earlier one posted.
struct Comment {
  int64_t ID = 0;
  std::string Body;
  std::string Author;
  // The author's numeric id; 0 when the server sent none.
  int64_t AuthorID = 0;
  // GitLab: the discussion the note belongs to; empty elsewhere.
  std::string ThreadID{};
  // A comment on a line of the diff (GitLab diff note, Forgejo review
  // comment) rather than on the change as a whole.
  bool Inline = false;
  // Inline comments: the file, new side or else old side.
  std::string Path{};
  // GitLab: whether the note's discussion can be resolved, and is.
  bool Resolvable = false;
  bool Resolved = false;
};

class Client {
 public:
  virtual ~Client() = default;

  // Releases background resources (the request pacer). Called once.
  virtual void Close() = 0;
  virtual base::Result<std::shared_ptr<Review>> GetReview(
      const base::Context& ctx, ReviewRef ref) = 0;
  virtual base::Result<std::vector<Change>> ListChanges(
      const base::Context& ctx, const ReviewRef& ref) = 0;
  virtual base::Result<std::vector<Comment>> ListReviewComments(
      const base::Context& ctx, const ReviewRef& ref) = 0;
};

class URLParser {
 public:
  virtual ~URLParser() = default;
  virtual base::Result<ReviewRef> ParseReviewURL(
      std::string_view raw) const = 0;
};

// "forgejo", "gitlab" or empty.
Provider DetectProviderFromURL(std::string_view raw);

// The host and port `url` names, lower-cased, without user information and
// without the scheme's default port: "https://Git.Example.com:443/x" and
// "https://git.example.com" both give "git.example.com".
std::string ServerAddress(std::string_view url);

base::Result<ReviewRef> ParseReviewURL(std::string_view providerHint,
                                       std::string_view raw);

}  // namespace scm

#endif  // ORVIK_SCM_TYPES_H_
