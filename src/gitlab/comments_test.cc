/*
 * Exercises the merge request comment calls against the ClientTest fixture's fake server. Each
 * test registers canned replies with server_.On by method and target, calls one client method,
 * then checks the recorded requests through server_.Requests(), down to method, target, headers
 * and the exact JSON body text. A list of replies for one route is served in order. A later On for
 * the same route replaces the earlier answer, which the failure tests rely on to step through
 * status codes. MR builds a merge request path, URL gives the full address as it appears in error
 * messages, and Doc loads a stored reply.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitlab/client.h"
#include "gitlab/test_util.h"
#include "scm/transport.h"

namespace gitlab {
namespace {

using testing::ClientTest;
using testing::Doc;
using ::testing::ElementsAre;
using testing::kProject;
using testing::Reply;

// A minimal created-discussion answer with one note, enough for decoding to succeed.
constexpr char kDiscussionAnswer[] =
    R"({"id":"6a9c","individual_note":false,"notes":[{"id":1,"body":"b"}]})";

// With all three commits set, no diff refs are fetched, so exactly one request is sent. The unset
// position type still shows up as "text" in the body.
TEST_F(ClientTest, InlineDiscussionWithAllCommitsPostsOnce) {
  server_.On("POST", MR(7, "/discussions"), Reply(kDiscussionAnswer, 201));
  auto mr = MergeRequest(7);
  models::GitLabPosition pos;
  pos.BaseSHA = "b1";
  pos.StartSHA = "s1";
  pos.HeadSHA = "h1";
  pos.OldPath = "src/a.go";
  pos.NewPath = "src/a.go";
  pos.OldLine = 3;
  pos.NewLine = 4;
  ASSERT_TRUE(client_->PostInlineDiscussion(ctx_, &mr, pos, "msg"));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, MR(7, "/discussions"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("PRIVATE-TOKEN"), "tok-123");
  EXPECT_EQ(
      reqs[0].body,
      R"({"position":{"position_type":"text","base_sha":"b1",)"
      R"("start_sha":"s1","head_sha":"h1","old_path":"src/a.go",)"
      R"("new_path":"src/a.go","old_line":3,"new_line":4},"body":"msg"})");
}

// Any missing commit refetches all three; an added line goes out with
// new_line only and the empty paths left out.
TEST_F(ClientTest, InlineDiscussionRefetchesDiffRefsWhenACommitIsMissing) {
  server_.On("GET", MR(7), Reply(Doc("merge_request.get.json")));
  server_.On("POST", MR(7, "/discussions"), Reply(kDiscussionAnswer, 201));
  auto mr = MergeRequest(7);
  models::GitLabPosition pos;
  pos.HeadSHA = "stale-head";
  pos.BaseSHA = "stale-base";
  pos.NewPath = "src/b.go";
  pos.NewLine = 12;
  // The Markdown body, with its newlines and pipes, checks that the text is sent JSON-escaped and
  // otherwise unchanged.
  ASSERT_TRUE(client_->PostInlineDiscussion(ctx_, &mr, pos,
                                            "**Bug**\n\n| a | b |\n|---|---|"));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET " + MR(7));
  // In this stored reply start_sha equals base_sha; both stale commits from the position are gone.
  EXPECT_EQ(reqs[1].body,
            R"({"position":{"position_type":"text",)"
            R"("base_sha":"1162f719d711319a2efb2a35566f3bfdadee8bab",)"
            R"("start_sha":"1162f719d711319a2efb2a35566f3bfdadee8bab",)"
            R"("head_sha":"e82eb4a098e32c796079ca3915e07487fc4db24c",)"
            R"("new_path":"src/b.go","new_line":12},)"
            R"("body":"**Bug**\n\n| a | b |\n|---|---|"})");
}

TEST_F(ClientTest, InlineDiscussionWithNoDiffRefsKeepsEmptyCommitKeys) {
  // A null diff_refs still counts as a successful load, so the post goes ahead with empty commit
  // keys, unlike empty paths, which are dropped.
  server_.On("GET", MR(7), Reply(R"({"id":1,"iid":7,"diff_refs":null})"));
  server_.On("POST", MR(7, "/discussions"), Reply(kDiscussionAnswer, 201));
  auto mr = MergeRequest(7);
  models::GitLabPosition pos;
  pos.PositionType = "text";
  pos.OldPath = "gone.c";
  pos.OldLine = 5;
  ASSERT_TRUE(client_->PostInlineDiscussion(ctx_, &mr, pos, "x"));
  EXPECT_EQ(server_.Requests().back().body,
            R"({"position":{"position_type":"text","base_sha":"",)"
            R"("start_sha":"","head_sha":"","old_path":"gone.c",)"
            R"("old_line":5},"body":"x"})");
}

// With no route registered yet, the GET fails with 404. That becomes a fixed not-found message
// under the "failed to load diff refs" prefix rather than the server's text.
TEST_F(ClientTest, InlineDiscussionFailures) {
  auto mr = MergeRequest(7);
  models::GitLabPosition pos;
  pos.NewPath = "a.go";
  pos.NewLine = 1;

  // Diff refs unavailable: nothing is posted.
  auto st = client_->PostInlineDiscussion(ctx_, &mr, pos, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to load diff refs: GitLab GET " + URL(MR(7)) +
                " returned 404: Project or merge request not found.");
  EXPECT_THAT(Targets(), ElementsAre("GET " + MR(7)));

  // The server rejects the position: its text is the message.
  pos.BaseSHA = pos.StartSHA = pos.HeadSHA = "c";
  const std::string rejection =
      R"({"message":"400 Bad request - Note {:line_code=>[\"can't be blank\"]}"})";
  server_.On("POST", MR(7, "/discussions"), Reply(rejection, 400));
  st = client_->PostInlineDiscussion(ctx_, &mr, pos, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "GitLab POST " + URL(MR(7, "/discussions")) +
                                      " returned 400: " + rejection);
  // Besides its message, the error can be read back as scm::APIError carrying the HTTP status
  // code.
  ASSERT_NE(st.error().As<scm::APIError>(), nullptr);
  EXPECT_EQ(st.error().As<scm::APIError>()->StatusCode, 400);

  server_.On("POST", MR(7, "/discussions"),
             Reply(R"({"message":"403 Forbidden"})", 403));
  st = client_->PostInlineDiscussion(ctx_, &mr, pos, "x");
  ASSERT_FALSE(st);
  // For 403 the server's text is replaced by a fixed hint about the token.
  EXPECT_EQ(st.error().message(),
            "GitLab POST " + URL(MR(7, "/discussions")) +
                " returned 403: Authentication failed. Check GITLAB_TOKEN.");

  // Created but the answer is not JSON.
  server_.On("POST", MR(7, "/discussions"), Reply("created", 201));
  // The server accepted the request, yet the call reports failure.
  st = client_->PostInlineDiscussion(ctx_, &mr, pos, "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("failed to decode response: "));
}

// The first reply is a 429 and the second succeeds. Both recorded requests carry the same target
// and identical body, so the whole POST is resent.
TEST_F(ClientTest, PostsAreRetriedWholeOn429) {
  server_.On("POST", MR(7, "/notes"),
             {Reply(R"({"message":"429"})", 429),
              Reply(Doc("notes.merge_request_single.json"), 201)});
  auto mr = MergeRequest(7);
  const std::string body = "## Summary\n\n| Severity | Count |\n|---|---|\n";
  ASSERT_TRUE(client_->PostSummaryComment(ctx_, &mr, body));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, MR(7, "/notes"));
    EXPECT_EQ(r.body,
              R"({"body":"## Summary\n\n| Severity | Count |\n|---|---|\n"})");
  }
}

TEST_F(ClientTest, CodeSuggestionUsesFreshDiffRefs) {
  server_.On("GET", MR(7), Reply(Doc("merge_request.create.json")));
  server_.On("POST", MR(7, "/discussions"),
             Reply(R"({"id":"87805b","notes":[{"id":1128,"body":"s"}]})", 201));
  // An empty position type becomes "text". The request body keys come out sorted, with body before
  // position, unlike the order used for inline discussions.
  auto got = client_->PostCodeSuggestion(ctx_, kProject, 7, "lib/x.rb", 27,
                                         "```suggestion:-0+0\nb\n```", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->DiscussionID, "87805b");
  EXPECT_EQ(got->NoteID, 1128);
  EXPECT_EQ(got->Body, "```suggestion:-0+0\nb\n```");
  // These commits come from the stored merge request reply and are echoed into the result.
  EXPECT_EQ(got->Position.BaseSHA, "c380d3acebd181f13629a25d2e2acca46ffe1e00");
  EXPECT_EQ(got->Position.HeadSHA, "2be7ddb704c7b6b83732fdd5b9f09d5a397b5f8f");
  EXPECT_EQ(got->Position.PositionType, "text");
  EXPECT_EQ(got->Position.NewPath, "lib/x.rb");
  EXPECT_EQ(got->Position.NewLine, 27);
  EXPECT_EQ(server_.Requests().back().body,
            R"({"body":"```suggestion:-0+0\nb\n```","position":{)"
            R"("base_sha":"c380d3acebd181f13629a25d2e2acca46ffe1e00",)"
            R"("head_sha":"2be7ddb704c7b6b83732fdd5b9f09d5a397b5f8f",)"
            R"("new_line":27,"new_path":"lib/x.rb","position_type":"text",)"
            R"("start_sha":"c380d3acebd181f13629a25d2e2acca46ffe1e00"}})");

  // A 201 answer with no notes is an error, since there is no note ID to return.
  server_.On("POST", MR(7, "/discussions"),
             Reply(R"({"id":"e","notes":[]})", 201));
  got = client_->PostCodeSuggestion(ctx_, kProject, 7, "a", 1, "b", "text");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "discussion created without notes");

  // A 500 with an empty body still yields a message, the status's reason phrase, wrapped under the
  // diff refs prefix.
  server_.On("GET", MR(7), Reply("", 500));
  got = client_->PostCodeSuggestion(ctx_, kProject, 7, "a", 1, "b", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to get diff refs for MR: GitLab GET " + URL(MR(7)) +
                " returned 500: Internal Server Error");
}

TEST_F(ClientTest, ReplyAndResolveDiscussion) {
  // The slash and space check path escaping: the request only matches the registered route if they
  // go out as %2F and %20.
  const std::string discussion = "6a9c1750/b 7";
  const std::string escaped = "/discussions/6a9c1750%2Fb%207";
  server_.On("POST", MR(7, escaped + "/notes"),
             Reply(Doc("notes.merge_request_single.json"), 201));
  auto reply =
      client_->ReplyToDiscussion(ctx_, kProject, 7, discussion, "thanks");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->NoteID, 301);
  EXPECT_EQ(reply->DiscussionID, discussion);
  EXPECT_EQ(reply->Body, "Comment for MR");
  EXPECT_EQ(reply->Author.Username, "pipin");
  // The stored note's creation time, formatted back in UTC with a Z suffix.
  EXPECT_EQ(reply->CreatedAt.String(), "2013-10-02T08:57:14Z");
  EXPECT_EQ(server_.Requests().back().body, R"({"body":"thanks"})");

  // The answer still says resolved; the result reports what was asked.
  server_.On("PUT", MR(7, escaped),
             Reply(R"({"id":"6a9c","notes":[{"id":1,"author":)"
                   R"({"name":"Ann","username":"ann"}}],"resolved":true})"));
  auto resolved = client_->ResolveComment(ctx_, kProject, 7, discussion, false);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->ID, "6a9c");
  EXPECT_FALSE(resolved->Resolved);
  // ResolvedBy comes from the author of the first note in the answer.
  EXPECT_EQ(resolved->ResolvedBy.Username, "ann");
  EXPECT_EQ(server_.Requests().back().body, R"({"resolved":false})");

  // With no notes in the answer, ResolvedBy stays empty while Resolved still reports the requested
  // true.
  server_.On("PUT", MR(7, escaped), Reply(R"({"id":"6a9c","notes":[]})"));
  resolved = client_->ResolveComment(ctx_, kProject, 7, discussion, true);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->Resolved);
  EXPECT_EQ(resolved->ResolvedBy.Name, "");
}

}  // namespace
}  // namespace gitlab
