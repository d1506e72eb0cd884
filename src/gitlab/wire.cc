#include "gitlab/wire.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/json_read.h"

namespace gitlab {
namespace {

using Json = nlohmann::json;

// Raised inside this file only, turned into an error by Into().
struct DecodeError {
  std::string message;
};

std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return "null";
  }
}

[[noreturn]] void Mismatch(const Json& v, std::string_view where,
                           std::string_view type) {
  throw DecodeError{fmt::format("json: cannot unmarshal {} into {} of type {}",
                                KindOf(v), where, type)};
}

int64_t ToInt(const Json& v, std::string_view where) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return v.get<int64_t>();
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <=
          static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  Mismatch(v, where, "int64");
}

std::string ToString(const Json& v, std::string_view where) {
  if (!v.is_string()) Mismatch(v, where, "string");
  return v.get<std::string>();
}

// Reads the keys of one JSON object; null reads as an object without keys.
class Fields {
 public:
  Fields(const Json& v, std::string_view record) : v_(v), record_(record) {
    if (!v.is_null() && !v.is_object()) {
      Mismatch(v, "value", std::string(record));
    }
  }

  // The value of `key`, or nullptr when absent or null.
  const Json* Get(const char* key) const {
    if (!v_.is_object()) return nullptr;
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::string Where(const char* key) const {
    return fmt::format("field {}.{}", record_, key);
  }

  void Str(const char* key, std::string* out) const {
    if (const Json* j = Get(key)) *out = ToString(*j, Where(key));
  }
  void Int(const char* key, int64_t* out) const {
    if (const Json* j = Get(key)) *out = ToInt(*j, Where(key));
  }
  void OptInt(const char* key, std::optional<int64_t>* out) const {
    if (const Json* j = Get(key)) *out = ToInt(*j, Where(key));
  }
  void Bool(const char* key, bool* out) const {
    if (const Json* j = Get(key)) {
      if (!j->is_boolean()) Mismatch(*j, Where(key), "bool");
      *out = j->get<bool>();
    }
  }
  void OptBool(const char* key, std::optional<bool>* out) const {
    if (const Json* j = Get(key)) {
      if (!j->is_boolean()) Mismatch(*j, Where(key), "bool");
      *out = j->get<bool>();
    }
  }
  void Time(const char* key, models::Time* out) const {
    if (const Json* j = Get(key)) {
      if (!j->is_string()) Mismatch(*j, Where(key), "time.Time");
      auto t = models::ParseRFC3339(j->get_ref<const std::string&>());
      // The parser's own message quotes the text; the field is enough.
      if (!t) throw DecodeError{Where(key) + ": not an RFC 3339 time"};
      *out = *t;
    }
  }
  void StrList(const char* key, std::vector<std::string>* out) const {
    const Json* j = Get(key);
    if (j == nullptr) return;
    if (!j->is_array()) Mismatch(*j, Where(key), "[]string");
    out->clear();
    for (const Json& e : *j) {
      out->push_back(e.is_null() ? std::string() : ToString(e, Where(key)));
    }
  }
  template <typename T, typename F>
  void Obj(const char* key, T* out, F decode) const {
    if (const Json* j = Get(key)) decode(*j, out);
  }
  template <typename T, typename F>
  void OptObj(const char* key, std::optional<T>* out, F decode) const {
    if (const Json* j = Get(key)) {
      T value;
      decode(*j, &value);
      *out = std::move(value);
    }
  }
  template <typename T, typename F>
  void List(const char* key, std::vector<T>* out, F decode) const {
    const Json* j = Get(key);
    if (j == nullptr) return;
    if (!j->is_array()) Mismatch(*j, Where(key), "array");
    out->clear();
    for (const Json& e : *j) {
      T value;
      decode(e, &value);
      out->push_back(std::move(value));
    }
  }

 private:
  const Json& v_;
  std::string_view record_;
};

template <typename T, typename F>
void DecodeList(const Json& v, std::vector<T>* out, std::string_view type,
                F decode) {
  out->clear();
  if (v.is_null()) return;
  if (!v.is_array()) Mismatch(v, "value", fmt::format("[]gitlab.{}", type));
  for (const Json& e : v) {
    T value;
    decode(e, &value);
    out->push_back(std::move(value));
  }
}

void DecodeAuthor(const Json& v, gitlabAuthor* out) {
  Fields f(v, "gitlabAuthor");
  f.Str("name", &out->Name);
  f.Str("username", &out->Username);
  f.Int("id", &out->ID);
}

void DecodeDiffRef(const Json& v, gitlabDiffRef* out) {
  Fields f(v, "gitlabDiffRef");
  f.Str("base_sha", &out->BaseSHA);
  f.Str("start_sha", &out->StartSHA);
  f.Str("head_sha", &out->HeadSHA);
}

void DecodePipeline(const Json& v, gitlabPipeline* out) {
  Fields f(v, "gitlabPipeline");
  f.Str("status", &out->Status);
}

void DecodeMR(const Json& v, gitlabMR* out) {
  Fields f(v, "gitlabMR");
  f.Int("id", &out->ID);
  f.Int("iid", &out->IID);
  f.Str("title", &out->Title);
  f.Str("description", &out->Description);
  f.Str("state", &out->State);
  f.Str("source_branch", &out->SourceBranch);
  f.Str("target_branch", &out->TargetBranch);
  f.Obj("author", &out->Author, DecodeAuthor);
  f.Time("created_at", &out->CreatedAt);
  f.Time("updated_at", &out->UpdatedAt);
  f.Str("web_url", &out->WebURL);
  f.StrList("labels", &out->Labels);
  f.Str("merge_status", &out->MergeStatus);
  f.Obj("diff_refs", &out->DiffRefs, DecodeDiffRef);
  f.OptObj("head_pipeline", &out->HeadPipeline, DecodePipeline);
  f.Str("changes_count", &out->ChangesCount);
}

void DecodeDiff(const Json& v, gitlabDiff* out) {
  Fields f(v, "gitlabDiff");
  f.Str("old_path", &out->OldPath);
  f.Str("new_path", &out->NewPath);
  f.Bool("new_file", &out->NewFile);
  f.Bool("renamed_file", &out->RenamedFile);
  f.Bool("deleted_file", &out->DeletedFile);
  f.Str("diff", &out->Diff);
}

void DecodeChanges(const Json& v, gitlabChanges* out) {
  Fields f(v, "gitlabChanges");
  f.List("changes", &out->Changes, DecodeDiff);
}

void DecodePosition(const Json& v, gitlabPosition* out) {
  Fields f(v, "gitlabPosition");
  f.Str("old_path", &out->OldPath);
  f.Str("new_path", &out->NewPath);
  f.OptInt("old_line", &out->OldLine);
  f.OptInt("new_line", &out->NewLine);
}

void DecodeNote(const Json& v, gitlabNote* out) {
  Fields f(v, "gitlabNote");
  f.Int("id", &out->ID);
  f.Str("body", &out->Body);
  f.Obj("author", &out->Author, DecodeAuthor);
  f.Time("created_at", &out->CreatedAt);
  f.Bool("system", &out->System);
  f.Bool("resolvable", &out->Resolvable);
  f.Bool("resolved", &out->Resolved);
  f.OptObj("position", &out->Position, DecodePosition);
}

void DecodeDiscussion(const Json& v, gitlabDiscussion* out) {
  Fields f(v, "gitlabDiscussion");
  f.Str("id", &out->ID);
  f.List("notes", &out->Notes, DecodeNote);
  f.OptBool("resolved", &out->Resolved);
}

void DecodeCommit(const Json& v, gitlabCommit* out) {
  Fields f(v, "gitlabCommit");
  f.Str("id", &out->ID);
}

void DecodeCompare(const Json& v, gitlabCompare* out) {
  Fields f(v, "gitlabCompare");
  f.List("commits", &out->Commits, DecodeCommit);
  f.List("diffs", &out->Diffs, DecodeDiff);
  f.Bool("compare_timeout", &out->CompareTimeout);
}

void DecodeFile(const Json& v, gitlabFile* out) {
  Fields f(v, "gitlabFile");
  f.Str("file_name", &out->FileName);
  f.Str("file_path", &out->FilePath);
  f.Int("size", &out->Size);
  f.Str("ref", &out->Ref);
  f.Str("blob_id", &out->BlobID);
  f.Str("commit_id", &out->CommitID);
  f.Str("encoding", &out->Encoding);
  f.Str("content", &out->Content);
  f.Str("content_sha256", &out->ContentSHA256);
}

void DecodeSearchBlob(const Json& v, gitlabSearchBlob* out) {
  Fields f(v, "gitlabSearchBlob");
  f.Str("basename", &out->Basename);
  f.Str("data", &out->Data);
  f.Str("path", &out->Path);
  f.Str("filename", &out->Filename);
  f.Str("ref", &out->Ref);
  f.Int("startline", &out->Startline);
}

void DecodeTreeNode(const Json& v, gitlabTreeNode* out) {
  Fields f(v, "gitlabTreeNode");
  f.Str("id", &out->ID);
  f.Str("name", &out->Name);
  f.Str("type", &out->Type);
  f.Str("path", &out->Path);
}

// GitLab wraps each approver as {"user": {...}, "approved_at": ...}; an
// element without "user" is read as the user itself.
void DecodeApprover(const Json& v, gitlabAuthor* out) {
  Fields f(v, "gitlabApprover");
  if (v.is_object() && v.contains("user")) {
    f.Obj("user", out, DecodeAuthor);
  } else {
    DecodeAuthor(v, out);
  }
}

void DecodeApproval(const Json& v, gitlabApproval* out) {
  Fields f(v, "gitlabApproval");
  f.Bool("approved", &out->Approved);
  f.List("approved_by", &out->ApprovedBy, DecodeApprover);
}

void DecodePipelineInfo(const Json& v, gitlabPipelineInfo* out) {
  Fields f(v, "gitlabPipelineInfo");
  f.Int("id", &out->ID);
  f.Str("status", &out->Status);
  f.Str("ref", &out->Ref);
  f.Str("web_url", &out->WebURL);
}

void DecodeStage(const Json& v, gitlabStage* out) {
  Fields f(v, "gitlabStage");
  f.Str("name", &out->Name);
  f.Str("status", &out->Status);
}

void DecodePipelineDetail(const Json& v, gitlabPipelineDetail* out) {
  Fields f(v, "gitlabPipelineDetail");
  f.List("stages", &out->Stages, DecodeStage);
}

template <typename T, typename F>
scm::Transport::Decoder Wrap(T* out, F decode) {
  return [out, decode](const Json& v) -> base::Status {
    try {
      *out = T{};
      decode(v, out);
      return base::Ok();
    } catch (const DecodeError& e) {
      return base::Fail(e.message);
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(base::JSONErrorText(e));
    }
  };
}

template <typename T, typename F>
scm::Transport::Decoder WrapList(std::vector<T>* out, std::string_view type,
                                 F decode) {
  return Wrap(out, [type, decode](const Json& v, std::vector<T>* o) {
    DecodeList(v, o, type, decode);
  });
}

}  // namespace

scm::Transport::Decoder Into(gitlabAuthor* out) {
  return Wrap(out, DecodeAuthor);
}
scm::Transport::Decoder Into(gitlabCompare* out) {
  return Wrap(out, DecodeCompare);
}
scm::Transport::Decoder Into(gitlabMR* out) { return Wrap(out, DecodeMR); }
scm::Transport::Decoder Into(gitlabChanges* out) {
  return Wrap(out, DecodeChanges);
}
scm::Transport::Decoder Into(std::vector<gitlabDiff>* out) {
  return WrapList(out, "gitlabDiff", DecodeDiff);
}
scm::Transport::Decoder Into(gitlabNote* out) { return Wrap(out, DecodeNote); }
scm::Transport::Decoder Into(std::vector<gitlabNote>* out) {
  return WrapList(out, "gitlabNote", DecodeNote);
}
scm::Transport::Decoder Into(gitlabDiscussion* out) {
  return Wrap(out, DecodeDiscussion);
}
scm::Transport::Decoder Into(std::vector<gitlabDiscussion>* out) {
  return WrapList(out, "gitlabDiscussion", DecodeDiscussion);
}
scm::Transport::Decoder Into(gitlabFile* out) { return Wrap(out, DecodeFile); }
scm::Transport::Decoder Into(std::vector<gitlabSearchBlob>* out) {
  return WrapList(out, "gitlabSearchBlob", DecodeSearchBlob);
}
scm::Transport::Decoder Into(std::vector<gitlabTreeNode>* out) {
  return WrapList(out, "gitlabTreeNode", DecodeTreeNode);
}
scm::Transport::Decoder Into(gitlabApproval* out) {
  return Wrap(out, DecodeApproval);
}
scm::Transport::Decoder Into(std::vector<gitlabPipelineInfo>* out) {
  return WrapList(out, "gitlabPipelineInfo", DecodePipelineInfo);
}
scm::Transport::Decoder Into(gitlabPipelineDetail* out) {
  return Wrap(out, DecodePipelineDetail);
}

}  // namespace gitlab
