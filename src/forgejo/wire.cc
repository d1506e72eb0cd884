#include "forgejo/wire.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/json_read.h"
#include "fmt/core.h"

namespace forgejo {
namespace {

using nlohmann::json;

// Walks one JSON object, filling fields and remembering the first type
// mismatch, so that every decoder reads as a flat list of keys.
class ObjectReader {
 public:
  ObjectReader(const json& j, std::string_view type) : j_(j), type_(type) {}

  void Str(const char* key, std::string& out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, *v, "string");
    out = v->get_ref<const std::string&>();
  }

  void Int(const char* key, int64_t& out) {
    std::optional<int64_t> value;
    OptInt(key, value);
    if (value) out = *value;
  }

  void OptInt(const char* key, std::optional<int64_t>& out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() &&
          v->get<uint64_t>() >
              static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Mismatch(key, *v, "int64");
      }
      out = v->get<int64_t>();
      return;
    }
    Mismatch(key, *v, "int64");
  }

  void Bool(const char* key, bool& out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Mismatch(key, *v, "bool");
    out = v->get<bool>();
  }

  template <typename T, typename Decode>
  void Object(const char* key, T& out, Decode decode) {
    const json* v = Find(key);
    if (v == nullptr || err_) return;
    if (!v->is_object()) return Mismatch(key, *v, "object");
    base::Status st = decode(*v, out);
    if (!st) err_ = st.error();
  }

  template <typename T, typename Decode>
  void OptObject(const char* key, std::optional<T>& out, Decode decode) {
    const json* v = Find(key);
    if (v == nullptr || err_) return;
    if (!v->is_object()) return Mismatch(key, *v, "object");
    T value{};
    base::Status st = decode(*v, value);
    if (!st) {
      err_ = st.error();
      return;
    }
    out = std::move(value);
  }

  base::Status Done() {
    if (err_) return base::Fail(*err_);
    return base::Ok();
  }

 private:
  const json* Find(const char* key) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void Mismatch(const char* key, const json& v, std::string_view want) {
    if (err_) return;
    err_ = base::Error(
        fmt::format("cannot unmarshal {} into field {}.{} of type {}",
                    v.type_name(), type_, key, want));
  }

  const json& j_;
  std::string_view type_;
  std::optional<base::Error> err_;
};

// Null decodes to nothing; any other non-object is a mismatch.
base::Status ExpectObject(const json& j, std::string_view type) {
  if (j.is_object() || j.is_null()) return base::Ok();
  return base::Fail(fmt::format("cannot unmarshal {} into value of type {}",
                                j.type_name(), type));
}

base::Status decodeUser(const json& j, User& out) {
  ObjectReader r(j, "User");
  r.Str("username", out.Username);
  r.Str("login", out.Login);
  r.Str("full_name", out.Name);
  r.Int("id", out.ID);
  return r.Done();
}

base::Status decodeRepository(const json& j, Repository& out) {
  ObjectReader r(j, "Repository");
  r.Int("id", out.ID);
  r.Str("name", out.Name);
  r.Str("full_name", out.FullName);
  r.Str("clone_url", out.CloneURL);
  r.Str("default_branch", out.DefaultBranch);
  r.OptObject("owner", out.Owner, decodeUser);
  return r.Done();
}

base::Status decodeBranch(const json& j, PRBranchInfo& out) {
  ObjectReader r(j, "PRBranchInfo");
  r.Str("label", out.Label);
  r.Str("ref", out.Ref);
  r.Str("sha", out.SHA);
  r.Int("repo_id", out.RepoID);
  r.Object("repo", out.Repo, decodeRepository);
  return r.Done();
}

base::Status decodeChangedFile(const json& j, ChangedFile& out) {
  ObjectReader r(j, "ChangedFile");
  r.Str("filename", out.Filename);
  r.Str("previous_filename", out.PreviousFilename);
  r.Str("status", out.Status);
  r.Int("additions", out.Additions);
  r.Int("deletions", out.Deletions);
  r.Int("changes", out.Changes);
  r.Str("contents_url", out.ContentsURL);
  r.Str("raw_url", out.RawURL);
  return r.Done();
}

template <typename T, typename Decode>
base::Status decodeList(const json& j, std::vector<T>& out,
                        std::string_view type, Decode decode) {
  if (j.is_null()) return base::Ok();
  if (!j.is_array()) {
    return base::Fail(fmt::format("cannot unmarshal {} into value of type []{}",
                                  j.type_name(), type));
  }
  out.clear();
  out.reserve(j.size());
  for (const json& item : j) {
    T value{};
    auto st = ExpectObject(item, type);
    if (!st) return st;
    if (item.is_object()) {
      st = decode(item, value);
      if (!st) return st;
    }
    out.push_back(std::move(value));
  }
  return base::Ok();
}

}  // namespace

base::Status DecodePullRequest(const json& j, PullRequest& out) {
  auto st = ExpectObject(j, "PullRequest");
  if (!st || j.is_null()) return st;
  ObjectReader r(j, "PullRequest");
  r.Int("id", out.ID);
  r.Int("number", out.Index);
  r.Str("title", out.Title);
  r.Str("body", out.Body);
  r.Str("state", out.State);
  r.Bool("merged", out.Merged);
  r.Str("sha", out.HeadSHA);
  r.Object("base", out.Base, decodeBranch);
  r.Object("head", out.Head, decodeBranch);
  r.Str("html_url", out.HTMLURL);
  r.Str("merge_url", out.MergeURL);
  r.Object("user", out.User, decodeUser);
  r.Str("merge_base", out.MergeBase);
  return r.Done();
}

base::Status DecodeChangedFiles(const json& j, std::vector<ChangedFile>& out) {
  return decodeList(j, out, "ChangedFile", decodeChangedFile);
}

base::Status DecodeExistingComment(const json& j, ExistingComment& out) {
  auto st = ExpectObject(j, "ExistingComment");
  if (!st || j.is_null()) return st;
  ObjectReader r(j, "ExistingComment");
  r.Int("id", out.ID);
  r.Str("body", out.Body);
  r.Str("path", out.Path);
  r.OptInt("position", out.Position);
  r.Object("user", out.User, decodeUser);
  r.Str("created_at", out.CreatedAt);
  return r.Done();
}

base::Status DecodeExistingComments(const json& j,
                                    std::vector<ExistingComment>& out) {
  return decodeList(j, out, "ExistingComment", DecodeExistingComment);
}

base::Status DecodePullReview(const json& j, PullReview& out) {
  auto st = ExpectObject(j, "PullReview");
  if (!st || j.is_null()) return st;
  ObjectReader r(j, "PullReview");
  r.Int("id", out.ID);
  r.Str("body", out.Body);
  r.Str("state", out.State);
  r.Str("commit_id", out.CommitID);
  r.Int("comments_count", out.CommentsCount);
  r.Bool("stale", out.Stale);
  r.Bool("dismissed", out.Dismissed);
  r.Object("user", out.User, decodeUser);
  return r.Done();
}

base::Status decodePullReviews(const json& j, std::vector<PullReview>& out) {
  return decodeList(j, out, "PullReview", DecodePullReview);
}

base::Status decodePullReviewComments(const json& j,
                                      std::vector<PullReviewComment>& out) {
  return decodeList(j, out, "PullReviewComment",
                    [](const json& item, PullReviewComment& c) {
                      ObjectReader r(item, "PullReviewComment");
                      r.Int("id", c.ID);
                      r.Str("body", c.Body);
                      r.Str("path", c.Path);
                      r.Int("position", c.Position);
                      r.Int("original_position", c.OriginalPosition);
                      r.Object("user", c.User, decodeUser);
                      r.OptObject("resolver", c.Resolver, decodeUser);
                      r.Int("pull_request_review_id", c.ReviewID);
                      return r.Done();
                    });
}

base::Status decodeUserRecord(const json& j, User& out) {
  auto st = ExpectObject(j, "User");
  if (!st || j.is_null()) return st;
  return decodeUser(j, out);
}

base::Status decodeCompare(const json& j, Compare& out) {
  auto st = ExpectObject(j, "Compare");
  if (!st || j.is_null()) return st;
  ObjectReader r(j, "Compare");
  r.Int("total_commits", out.TotalCommits);
  if (auto done = r.Done(); !done) return done;
  std::vector<ChangedFile> files;
  if (auto it = j.find("files"); it != j.end()) {
    if (auto listed =
            decodeList(*it, files, "CommitAffectedFiles", decodeChangedFile);
        !listed) {
      return listed;
    }
  }
  for (ChangedFile& f : files) out.Files.push_back(std::move(f.Filename));
  return base::Ok();
}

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
