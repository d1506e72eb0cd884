/*
 * Checks the merge-request operations end to end against the fake server. Each test registers a
 * canned answer for a method and target with server_.On, calls the client, then checks both the
 * decoded result and the request the server recorded. Registering the same target again makes
 * later calls get the new answer, so one test can walk a method through several server behaviours
 * in turn. Answers come either from the documented examples through Doc or from inline JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitlab/client.h"
#include "gitlab/test_util.h"

namespace gitlab {
namespace {

using testing::ClientTest;
using testing::Doc;
using ::testing::ElementsAre;
using testing::kEscapedProject;
using testing::kProject;
using testing::Reply;

// Full API path of a project endpoint, with the project id in the escaped form the client sends.
std::string Project(const std::string& suffix) {
  return std::string("/api/v4/projects/") + kEscapedProject + suffix;
}

// Labels must travel only in the query, each escaped (the blank becomes '+'), with no body and no
// Content-Type header; an empty list must send a bare "?".
TEST_F(ClientTest, SetLabelsSendsThemAsQuery) {
  server_.On("PUT", MR(1, "?labels%5B%5D=frontend&labels%5B%5D=needs+review"),
             Reply(Doc("merge_request.create.json")));
  auto got =
      client_->SetLabels(ctx_, kProject, 1, {"frontend", "needs review"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(got->Labels, ElementsAre("Community contribution", "Manage"));
  EXPECT_EQ(got->Title, "test1");
  auto req = server_.Requests().back();
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(req.HasHeader("Content-Type"));

  server_.On("PUT", MR(1, "?"), Reply(R"({"labels":[],"title":"t"})"));
  got = client_->SetLabels(ctx_, kProject, 1, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Labels.empty());
}

// The result comes from the answer, not the request: the title sent differs from the one reported.
// DiffStats and Files stay at their defaults because the conversion never fills them.
TEST_F(ClientTest, UpdateTitleAndDescriptionReportTheMergeRequest) {
  server_.On("PUT", MR(133), Reply(Doc("merge_request.get.json")));
  auto got = client_->UpdateMRTitle(ctx_, kProject, 133, "New title");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(server_.Requests().back().body, R"({"title":"New title"})");
  EXPECT_EQ(got->Title, "Manual job rules");
  EXPECT_EQ(got->PipelineStatus, "failed");
  EXPECT_EQ(got->Author.Name, "Marcel Amirault");
  EXPECT_EQ(got->CreatedAt.String(), "2022-05-13T07:26:38.402Z");
  EXPECT_EQ(got->UpdatedAt.String(), "2022-05-14T03:38:31.354Z");
  EXPECT_EQ(got->MergeStatus, "can_be_merged");
  EXPECT_EQ(got->DiffStats.TotalFilesChanged, 0);
  EXPECT_TRUE(got->Files.empty());

  // No head_pipeline key at all.
  server_.On("PUT", MR(133), Reply(Doc("merge_request.create.json")));
  // The quotes in the description must come out escaped in the JSON body.
  got = client_->UpdateMRDescription(ctx_, kProject, 133, "Fixes \"x\"");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(server_.Requests().back().body, R"({"description":"Fixes \"x\""})");
  EXPECT_EQ(got->PipelineStatus, "");
  EXPECT_EQ(got->Description, "fixed login page css paddings");
}

// Covers each approver shape the decoder accepts: wrapped in "user", bare, a null user, an empty
// list and no list at all. Approved is true in every case because the POST succeeded, even where
// the answer says approved false.
TEST_F(ClientTest, ApproveReadsTheApproverFromEachElement) {
  struct Case {
    std::string answer, name, username;
  } cases[] = {
      // GitLab's own answer: {"user": {...}, "approved_at": ...} elements.
      {Doc("merge_request.approve.json"), "Administrator", "root"},
      {R"({"approved":false,"approved_by":[{"name":"Ann","username":"ann"}]})",
       "Ann", "ann"},
      {R"({"approved":true,"approved_by":[{"user":null}]})", "", ""},
      {R"({"approved":true,"approved_by":[]})", "", ""},
      {R"({"approved":false})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    // A 201 status must count as success, just as 200 does.
    server_.On("POST", MR(5, "/approve"), Reply(c.answer, 201));
    auto got = client_->ApproveMR(ctx_, kProject, 5);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->Approved);
    EXPECT_EQ(got->Approver.Name, c.name);
    EXPECT_EQ(got->Approver.Username, c.username);
    auto req = server_.Requests().back();
    EXPECT_EQ(req.body, "");
    EXPECT_FALSE(req.HasHeader("Content-Type"));
  }
}

// Walks GetPipelineStatus through successive answers: the documented examples, a detail with
// stages, a failing detail, an empty list and finally a failing list.
TEST_F(ClientTest, PipelineStatusOfTheLatestPipeline) {
  // The documented list has no web_url and the detail no stages.
  server_.On("GET", MR(4, "/pipelines"),
             Reply(Doc("merge_request.pipelines.list.json")));
  server_.On("GET", Project("/pipelines/77"), Reply(Doc("pipeline.get.json")));
  auto got = client_->GetPipelineStatus(ctx_, kProject, 4);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->PipelineID, 77);
  EXPECT_EQ(got->Status, "success");
  EXPECT_EQ(got->Ref, "main");
  EXPECT_EQ(got->WebURL, "");
  EXPECT_TRUE(got->Stages.empty());
  EXPECT_THAT(Targets(), ElementsAre("GET " + MR(4, "/pipelines"),
                                     "GET " + Project("/pipelines/77")));

  server_.On("GET", Project("/pipelines/77"),
             Reply(R"({"stages":[{"name":"build","status":"success"},)"
                   R"({"name":"test","status":"failed"}]})"));
  got = client_->GetPipelineStatus(ctx_, kProject, 4);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Stages.size(), 2u);
  EXPECT_EQ(got->Stages[1].Name, "test");
  EXPECT_EQ(got->Stages[1].Status, "failed");

  // The detail failing only costs the stages.
  server_.On("GET", Project("/pipelines/77"), Reply("{}", 404));
  got = client_->GetPipelineStatus(ctx_, kProject, 4);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "success");
  EXPECT_TRUE(got->Stages.empty());

  // Clearing the log lets the size check below prove that an empty list makes no detail request.
  server_.ClearRequests();
  server_.On("GET", MR(4, "/pipelines"), Reply("[]"));
  got = client_->GetPipelineStatus(ctx_, kProject, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "no_pipelines");
  EXPECT_EQ(got->PipelineID, 0);
  EXPECT_EQ(server_.Requests().size(), 1u);

  // A failing list request is an error whose message names the method, the full URL, the status
  // and a token hint.
  server_.On("GET", MR(4, "/pipelines"), Reply("{}", 403));
  got = client_->GetPipelineStatus(ctx_, kProject, 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "GitLab GET " + URL(MR(4, "/pipelines")) +
                " returned 403: Authentication failed. Check GITLAB_TOKEN.");
}

// A zero page, a zero page size and an empty scope must become the defaults, and the query text
// must be escaped ('&' as %26, the blank as '+').
TEST_F(ClientTest, SearchCodeDefaultsAndEscaping) {
  server_.On(
      "GET",
      Project("/search?scope=blobs&search=foo+bar%26x&page=1&per_page=20"),
      Reply(Doc("project_search.blobs.json")));
  auto got = client_->SearchCode(ctx_, kProject, "foo bar&x", "", 0, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Total, 1);
  ASSERT_EQ(got->Results.size(), 1u);
  EXPECT_EQ(got->Results[0].FilePath, "README.md");
  EXPECT_EQ(got->Results[0].Line, 46);
  EXPECT_EQ(got->Results[0].Ref, "main");
  EXPECT_EQ(got->Results[0].Content,
            "```\n\n## Installation\n\nQuick start using the [pre-built");

  server_.On("GET",
             Project("/search?scope=wiki_blobs&search=x&page=3&per_page=5"),
             Reply("[]"));
  // An explicit scope, page and size are sent as given, and an empty answer gives Total 0.
  got = client_->SearchCode(ctx_, kProject, "x", "wiki_blobs", 3, 5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Total, 0);
}

// Without path, ref or recursive only per_page is sent; with them each value is escaped, with '/'
// as %2F.
TEST_F(ClientTest, ProjectTreeQuery) {
  server_.On("GET", Project("/repository/tree?per_page=100"),
             Reply(Doc("repository_tree.json")));
  auto got = client_->GetProjectTree(ctx_, kProject, "", "", false);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Entries.size(), 7u);
  EXPECT_EQ(got->Entries[6].ID, "7d70e02340bac451f281cecf0a980907974bd8be");
  EXPECT_EQ(got->Entries[6].Name, "whitespace");
  EXPECT_EQ(got->Entries[6].Type, "blob");
  EXPECT_EQ(got->Entries[6].Path, "files/whitespace");

  server_.On("GET",
             Project("/repository/tree?per_page=100&path=files%2Fhtml+x"
                     "&ref=feature%2Fy&recursive=true"),
             Reply("[]"));
  got = client_->GetProjectTree(ctx_, kProject, "files/html x", "feature/y",
                                true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Entries.empty());
}

}  // namespace
}  // namespace gitlab
