// Merge-request operations beyond reviewing: labels, title, description,
// approval, pipeline status, code search and the repository tree.
#include <fmt/format.h>

#include <utility>

#include "base/url_escape.h"
#include "gitlab/client.h"
#include "gitlab/wire.h"

namespace gitlab {
namespace {

// Copies the merge request's fields into the caller's record, moving the strings out of the
// by-value argument. DiffStats and Files are never set here and keep their defaults.
// PipelineStatus stays empty when the answer had no head_pipeline, so a missing pipeline looks the
// same as an empty status.
models::MRInfoResponse gitlabMRToInfo(gitlabMR mr) {
  models::MRInfoResponse info;
  info.Title = std::move(mr.Title);
  info.Description = std::move(mr.Description);
  info.State = std::move(mr.State);
  info.SourceBranch = std::move(mr.SourceBranch);
  info.TargetBranch = std::move(mr.TargetBranch);
  info.Author =
      models::Author{std::move(mr.Author.Name), std::move(mr.Author.Username)};
  info.CreatedAt = mr.CreatedAt;
  info.UpdatedAt = mr.UpdatedAt;
  info.WebURL = std::move(mr.WebURL);
  info.Labels = std::move(mr.Labels);
  info.MergeStatus = std::move(mr.MergeStatus);
  if (mr.HeadPipeline) info.PipelineStatus = std::move(mr.HeadPipeline->Status);
  return info;
}

// PUTs `payload` to the merge request at `url`; answers with its new state.
base::Result<models::MRInfoResponse> UpdateMR(
    const base::Context& ctx, scm::Transport& transport, const std::string& url,
    const nlohmann::ordered_json& payload) {
  gitlabMR mr;
  // A transport or decode failure is passed on unchanged; only a fully decoded answer reaches the
  // conversion.
  if (auto st = transport.doJSON(ctx, "PUT", url, &payload, Into(&mr)); !st) {
    return base::Fail(st.error());
  }
  return gitlabMRToInfo(std::move(mr));
}

}  // namespace

// Sends the labels as repeated query parameters on a PUT with no body, each label escaped, so
// {"frontend", "needs review"} becomes labels%5B%5D=frontend&labels%5B%5D=needs+review. Answers
// with the labels and title the server reports after the update, not the ones asked for.
base::Result<models::SetLabelsResponse> Client::SetLabels(
    const base::Context& ctx, std::string_view projectID, int64_t mrIID,
    const std::vector<std::string>& labels) {
  std::string query;
  for (const std::string& label : labels) {
    // The separator goes only between parameters, so an empty list leaves the query empty and the
    // URL ends in a bare "?".
    if (!query.empty()) query += '&';
    query += "labels%5B%5D=" + base::QueryEscape(label);
  }
  gitlabMR mr;
  if (auto st = transport_->doJSON(
          ctx, "PUT", MrURL(projectID, mrIID, "?" + query), nullptr, Into(&mr));
      !st) {
    return base::Fail(st.error());
  }
  return models::SetLabelsResponse{std::move(mr.Labels), std::move(mr.Title)};
}

// Both update methods send a one-key JSON body, so only that field is asked to change, and both
// report the merge request as the server returns it.
base::Result<models::MRInfoResponse> Client::UpdateMRTitle(
    const base::Context& ctx, std::string_view projectID, int64_t mrIID,
    std::string_view title) {
  return UpdateMR(ctx, *transport_, MrURL(projectID, mrIID, ""),
                  {{"title", std::string(title)}});
}

base::Result<models::MRInfoResponse> Client::UpdateMRDescription(
    const base::Context& ctx, std::string_view projectID, int64_t mrIID,
    std::string_view description) {
  return UpdateMR(ctx, *transport_, MrURL(projectID, mrIID, ""),
                  {{"description", std::string(description)}});
}

base::Result<models::ApproveMRResponse> Client::ApproveMR(
    const base::Context& ctx, std::string_view projectID, int64_t mrIID) {
  gitlabApproval approval;
  if (auto st =
          transport_->doJSON(ctx, "POST", MrURL(projectID, mrIID, "/approve"),
                             nullptr, Into(&approval));
      !st) {
    return base::Fail(st.error());
  }
  // A successful POST means this token approved, whatever `approved` says
  // about the merge request's overall approval state.
  models::ApproveMRResponse out;
  out.Approved = true;
  // Only the first listed approver is reported. When approved_by is empty or missing, Approver
  // keeps an empty name and username.
  if (!approval.ApprovedBy.empty()) {
    out.Approver = models::Author{approval.ApprovedBy.front().Name,
                                  approval.ApprovedBy.front().Username};
  }
  return out;
}

// Takes the first pipeline the list returns as the latest one, then asks for that pipeline's
// detail to add its stages. With no pipelines it answers Status "no_pipelines" with PipelineID 0
// and makes no second request.
base::Result<models::PipelineStatusResponse> Client::GetPipelineStatus(
    const base::Context& ctx, std::string_view projectID, int64_t mrIID) {
  std::vector<gitlabPipelineInfo> pipelines;
  if (auto st =
          transport_->doJSON(ctx, "GET", MrURL(projectID, mrIID, "/pipelines"),
                             nullptr, Into(&pipelines));
      !st) {
    return base::Fail(st.error());
  }
  models::PipelineStatusResponse out;
  if (pipelines.empty()) {
    out.Status = "no_pipelines";
    return out;
  }
  gitlabPipelineInfo& latest = pipelines.front();
  out.PipelineID = latest.ID;
  out.Status = std::move(latest.Status);
  out.Ref = std::move(latest.Ref);
  out.WebURL = std::move(latest.WebURL);
  gitlabPipelineDetail detail;
  // The stages are extra detail: the status above stands without them.
  if (transport_->doJSON(ctx, "GET",
                         transport_->apiURL(fmt::format(
                             "/projects/{}/pipelines/{}",
                             base::PathEscape(projectID), out.PipelineID)),
                         nullptr, Into(&detail))) {
    for (gitlabStage& s : detail.Stages) {
      out.Stages.push_back(
          models::PipelineStage{std::move(s.Name), std::move(s.Status)});
    }
  }
  return out;
}

base::Result<models::SearchCodeResponse> Client::SearchCode(
    const base::Context& ctx, std::string_view projectID,
    std::string_view query, std::string_view scope, int64_t page,
    int64_t perPage) {
  // An empty scope searches "blobs", a page below 1 becomes 1 and a page size below 1 becomes 20.
  // So SearchCode(..., "", 0, 0) asks for scope=blobs&page=1&per_page=20.
  if (scope.empty()) scope = "blobs";
  if (page < 1) page = 1;
  if (perPage < 1) perPage = 20;
  std::string url = transport_->apiURL(
      fmt::format("/projects/{}/search?scope={}&search={}&page={}&per_page={}",
                  base::PathEscape(projectID), base::QueryEscape(scope),
                  base::QueryEscape(query), page, perPage));
  std::vector<gitlabSearchBlob> blobs;
  if (auto st = transport_->doJSON(ctx, "GET", url, nullptr, Into(&blobs));
      !st) {
    return base::Fail(st.error());
  }
  models::SearchCodeResponse out;
  for (gitlabSearchBlob& b : blobs) {
    out.Results.push_back(models::SearchResult{
        std::move(b.Path), b.Startline, std::move(b.Data), std::move(b.Ref)});
  }
  // Total counts only the entries of this one page, not every match in the project.
  out.Total = static_cast<int64_t>(out.Results.size());
  return out;
}

base::Result<models::ProjectTreeResponse> Client::GetProjectTree(
    const base::Context& ctx, std::string_view projectID,
    std::string_view treePath, std::string_view ref, bool recursive) {
  // Makes a single request with per_page=100, so the entries are only what that one answer holds.
  // Path, ref and recursive are appended only when given; leaving them empty leaves the choice to
  // the server.
  std::string path = fmt::format("/projects/{}/repository/tree?per_page=100",
                                 base::PathEscape(projectID));
  if (!treePath.empty()) path += "&path=" + base::QueryEscape(treePath);
  if (!ref.empty()) path += "&ref=" + base::QueryEscape(ref);
  if (recursive) path += "&recursive=true";
  std::vector<gitlabTreeNode> nodes;
  if (auto st = transport_->doJSON(ctx, "GET", transport_->apiURL(path),
                                   nullptr, Into(&nodes));
      !st) {
    return base::Fail(st.error());
  }
  models::ProjectTreeResponse out;
  for (gitlabTreeNode& n : nodes) {
    out.Entries.push_back(models::TreeEntry{std::move(n.ID), std::move(n.Name),
                                            std::move(n.Type),
                                            std::move(n.Path)});
  }
  return out;
}

}  // namespace gitlab
