/*
 * Turns GitLab's JSON answers into the client's gitlab* wire records. Each Into overload wraps a
 * Decode function into a Transport decoder. That decoder resets the target, runs the Decode
 * function with a fresh JSONReader and returns the reader's verdict, so failures at any depth come
 * out through Done. The helpers here decode a nested record, list or time only when its key is
 * found. Type errors are worded through kWording.
 */
#include "gitlab/wire.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/json_read.h"

namespace gitlab {
namespace {

using Json = nlohmann::json;
using Reader = base::JSONReader;

// Mismatch wording shared by every decoder: the verb leads each type error, and booleans are named
// "bool".
constexpr base::JSONWording kWording{.verb = "json: cannot unmarshal",
                                     .bool_kind = "bool"};

// The keys of one record; a value that is neither an object nor null fails
// as "value of type <record>".
base::JSONFields Fields(Reader& r, const Json& v, std::string_view record) {
  r.Object(v, "value", record);
  return r.Fields(v, fmt::format("field {}.", record));
}

// An absent key leaves the time zero (Set false). A non-string reports a mismatch against
// "time.Time", and unparsable text fails naming only the field.
void Time(base::JSONFields& f, const char* key, models::Time* out) {
  const Json* j = f.Find(key);
  if (j == nullptr) return;
  if (!j->is_string()) {
    return f.reader().Mismatch(*j, f.Where(key), "time.Time");
  }
  auto t = models::ParseRFC3339(j->get_ref<const std::string&>());
  // The parser's own message quotes the text; the field is enough.
  if (!t) {
    return f.reader().Fail(
        base::Error(f.Where(key) + ": not an RFC 3339 time"));
  }
  *out = *t;
}

// Decodes a nested record only when its key is found, passing the same reader along so that its
// errors join the rest.
template <typename T, typename F>
void Obj(base::JSONFields& f, const char* key, T* out, F decode) {
  if (const Json* j = f.Find(key)) decode(f.reader(), *j, out);
}

template <typename T, typename F>
void OptObj(base::JSONFields& f, const char* key, std::optional<T>* out,
            F decode) {
  // The optional is engaged before decoding, so once the key is found it holds a value even if
  // that value then fails to decode.
  if (const Json* j = f.Find(key)) decode(f.reader(), *j, &out->emplace());
}

// Decodes each element into a fresh T and appends it only while the reader is still ok. At the
// first failure it stops, keeping the elements already appended, and the failure stays recorded in
// the reader.
template <typename T, typename F>
void Elements(Reader& r, const Json& list, std::vector<T>* out, F decode) {
  out->clear();
  for (const Json& e : list) {
    T value;
    decode(r, e, &value);
    if (!r.ok()) return;
    out->push_back(std::move(value));
  }
}

template <typename T, typename F>
void List(base::JSONFields& f, const char* key, std::vector<T>* out, F decode) {
  // When Array yields nothing the vector is left as it was; reached through Into, Wrap has already
  // emptied it.
  if (const Json* j = f.Array(key, "array"))
    Elements(f.reader(), *j, out, decode);
}

template <typename T, typename F>
void DecodeList(Reader& r, const Json& v, std::vector<T>* out,
                std::string_view type, F decode) {
  out->clear();
  // A top-level answer that is not an array fails with a type name such as "[]gitlab.gitlabNote".
  if (r.Array(v, "value", fmt::format("[]gitlab.{}", type))) {
    Elements(r, v, out, decode);
  }
}

void DecodeAuthor(Reader& r, const Json& v, gitlabAuthor* out) {
  auto f = Fields(r, v, "gitlabAuthor");
  f.Str("name", &out->Name);
  f.Str("username", &out->Username);
  f.Int("id", &out->ID);
}

void DecodeDiffRef(Reader& r, const Json& v, gitlabDiffRef* out) {
  auto f = Fields(r, v, "gitlabDiffRef");
  f.Str("base_sha", &out->BaseSHA);
  f.Str("start_sha", &out->StartSHA);
  f.Str("head_sha", &out->HeadSHA);
}

void DecodePipeline(Reader& r, const Json& v, gitlabPipeline* out) {
  auto f = Fields(r, v, "gitlabPipeline");
  f.Str("status", &out->Status);
}

// head_pipeline is optional, so a merge request without one leaves HeadPipeline empty, which
// gitlabMRToInfo turns into an empty PipelineStatus.
void DecodeMR(Reader& r, const Json& v, gitlabMR* out) {
  auto f = Fields(r, v, "gitlabMR");
  f.Int("id", &out->ID);
  f.Int("iid", &out->IID);
  f.Str("title", &out->Title);
  f.Str("description", &out->Description);
  f.Str("state", &out->State);
  f.Str("source_branch", &out->SourceBranch);
  f.Str("target_branch", &out->TargetBranch);
  Obj(f, "author", &out->Author, DecodeAuthor);
  Time(f, "created_at", &out->CreatedAt);
  Time(f, "updated_at", &out->UpdatedAt);
  f.Str("web_url", &out->WebURL);
  f.StrList("labels", &out->Labels);
  f.Str("merge_status", &out->MergeStatus);
  Obj(f, "diff_refs", &out->DiffRefs, DecodeDiffRef);
  OptObj(f, "head_pipeline", &out->HeadPipeline, DecodePipeline);
  f.Str("changes_count", &out->ChangesCount);
}

void DecodeDiff(Reader& r, const Json& v, gitlabDiff* out) {
  auto f = Fields(r, v, "gitlabDiff");
  f.Str("old_path", &out->OldPath);
  f.Str("new_path", &out->NewPath);
  f.Bool("new_file", &out->NewFile);
  f.Bool("renamed_file", &out->RenamedFile);
  f.Bool("deleted_file", &out->DeletedFile);
  f.Str("diff", &out->Diff);
}

void DecodeChanges(Reader& r, const Json& v, gitlabChanges* out) {
  auto f = Fields(r, v, "gitlabChanges");
  List(f, "changes", &out->Changes, DecodeDiff);
}

void DecodePosition(Reader& r, const Json& v, gitlabPosition* out) {
  auto f = Fields(r, v, "gitlabPosition");
  f.Str("old_path", &out->OldPath);
  f.Str("new_path", &out->NewPath);
  f.OptInt("old_line", &out->OldLine);
  f.OptInt("new_line", &out->NewLine);
}

void DecodeNote(Reader& r, const Json& v, gitlabNote* out) {
  auto f = Fields(r, v, "gitlabNote");
  f.Int("id", &out->ID);
  f.Str("body", &out->Body);
  Obj(f, "author", &out->Author, DecodeAuthor);
  Time(f, "created_at", &out->CreatedAt);
  f.Bool("system", &out->System);
  f.Bool("resolvable", &out->Resolvable);
  f.Bool("resolved", &out->Resolved);
  OptObj(f, "position", &out->Position, DecodePosition);
}

void DecodeDiscussion(Reader& r, const Json& v, gitlabDiscussion* out) {
  auto f = Fields(r, v, "gitlabDiscussion");
  f.Str("id", &out->ID);
  List(f, "notes", &out->Notes, DecodeNote);
  f.OptBool("resolved", &out->Resolved);
}

void DecodeCommit(Reader& r, const Json& v, gitlabCommit* out) {
  auto f = Fields(r, v, "gitlabCommit");
  f.Str("id", &out->ID);
}

// compare_timeout is read so that Compare can refuse to answer with a partial file list.
void DecodeCompare(Reader& r, const Json& v, gitlabCompare* out) {
  auto f = Fields(r, v, "gitlabCompare");
  List(f, "commits", &out->Commits, DecodeCommit);
  List(f, "diffs", &out->Diffs, DecodeDiff);
  f.Bool("compare_timeout", &out->CompareTimeout);
}

void DecodeFile(Reader& r, const Json& v, gitlabFile* out) {
  auto f = Fields(r, v, "gitlabFile");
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

void DecodeSearchBlob(Reader& r, const Json& v, gitlabSearchBlob* out) {
  auto f = Fields(r, v, "gitlabSearchBlob");
  f.Str("basename", &out->Basename);
  f.Str("data", &out->Data);
  f.Str("path", &out->Path);
  f.Str("filename", &out->Filename);
  f.Str("ref", &out->Ref);
  f.Int("startline", &out->Startline);
}

void DecodeTreeNode(Reader& r, const Json& v, gitlabTreeNode* out) {
  auto f = Fields(r, v, "gitlabTreeNode");
  f.Str("id", &out->ID);
  f.Str("name", &out->Name);
  f.Str("type", &out->Type);
  f.Str("path", &out->Path);
}

// GitLab wraps each approver as {"user": {...}, "approved_at": ...}; an
// element without "user" is read as the user itself.
void DecodeApprover(Reader& r, const Json& v, gitlabAuthor* out) {
  // Fields runs on the element first, so a wrong element type fails as "gitlabApprover" before
  // either branch is taken. An element without a "user" key, or one that is not an object, is
  // passed to DecodeAuthor as it stands.
  auto f = Fields(r, v, "gitlabApprover");
  if (v.is_object() && v.contains("user")) {
    // A "user" of null still goes through DecodeAuthor and ends with an empty name and username,
    // as the approve test expects.
    Obj(f, "user", out, DecodeAuthor);
  } else {
    DecodeAuthor(r, v, out);
  }
}

void DecodeApproval(Reader& r, const Json& v, gitlabApproval* out) {
  auto f = Fields(r, v, "gitlabApproval");
  f.Bool("approved", &out->Approved);
  List(f, "approved_by", &out->ApprovedBy, DecodeApprover);
}

void DecodePipelineInfo(Reader& r, const Json& v, gitlabPipelineInfo* out) {
  auto f = Fields(r, v, "gitlabPipelineInfo");
  f.Int("id", &out->ID);
  f.Str("status", &out->Status);
  f.Str("ref", &out->Ref);
  f.Str("web_url", &out->WebURL);
}

void DecodeStage(Reader& r, const Json& v, gitlabStage* out) {
  auto f = Fields(r, v, "gitlabStage");
  f.Str("name", &out->Name);
  f.Str("status", &out->Status);
}

void DecodePipelineDetail(Reader& r, const Json& v, gitlabPipelineDetail* out) {
  auto f = Fields(r, v, "gitlabPipelineDetail");
  List(f, "stages", &out->Stages, DecodeStage);
}

template <typename T, typename F>
scm::Transport::Decoder Wrap(T* out, F decode) {
  // Resetting *out first means a reused target never keeps fields from an earlier answer. out is
  // captured by pointer, so it must outlive every call of the returned decoder.
  return [out, decode](const Json& v) -> base::Status {
    *out = T{};
    Reader r(kWording);
    decode(r, v, out);
    // Done turns whatever the reader recorded into the decoder's status.
    return r.Done();
  };
}

template <typename T, typename F>
scm::Transport::Decoder WrapList(std::vector<T>* out, std::string_view type,
                                 F decode) {
  // Adapts DecodeList to Wrap's signature and binds the element type name used in mismatch
  // messages.
  return Wrap(out, [type, decode](Reader& r, const Json& v, std::vector<T>* o) {
    DecodeList(r, v, o, type, decode);
  });
}

}  // namespace

// One overload per answer shape the client reads. Each pairs its target with the matching decoder,
// and list answers also pass the element type's name.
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
