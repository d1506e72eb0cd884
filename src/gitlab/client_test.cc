/*
 * Tests the GitLab client against a fake server that records every request it receives. Each test
 * registers canned replies for a method and target on server_, calls client_ with ctx_, and checks
 * both the decoded result and the exact list of targets the client sent. MR builds a merge-request
 * target, URL a full URL, Targets the sent "METHOD target" strings, and Doc loads a documented
 * answer. Later registrations for a target are relied on to answer instead of earlier ones.
 */
#include "gitlab/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gitlab/test_util.h"
#include "scm/transport.h"

namespace gitlab {
namespace {

using testing::ClientTest;
using testing::Doc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kProject;
using testing::Reply;
using ::testing::StartsWith;

using Json = nlohmann::json;

// A base URL made only of slashes and spaces counts as missing, as does a token made only of
// whitespace. In both cases construction fails with a fixed message.
TEST(NewClientFromConfigTest, RejectsMissingBaseURLOrToken) {
  struct Case {
    Config cfg;
    std::string want;
  } cases[] = {
      {{"  ///  ", "t", 0, nullptr}, "gitlab base URL is required"},
      {{"https://gitlab.example.com", " \t ", 0, nullptr},
       "gitlab token is required"},
  };
  // Each bad config must fail with exactly its message, not merely any error.
  for (const auto& c : cases) {
    auto client = NewClientFromConfig(c.cfg);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.want);
  }
  // Three trailing slashes on the base URL are dropped, so BaseURL comes back without them. This
  // also shows construction sends nothing and needs no route.
  auto ok = NewClientFromConfig({"https://gitlab.example.com///", "t", 0, {}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->BaseURL(), "https://gitlab.example.com");
  (*ok)->Close();
}

// The bootstrap of a review against GitLab's documented answers: requests in
// order, the merge request fetched three times, nothing cached.
TEST_F(ClientTest, BootstrapReadsDocumentedAnswersInOrder) {
  // One MR(133) route answers all three fetches of the merge request, because the scm::Client
  // calls do not share a cached copy.
  server_.On("GET", MR(133), Reply(Doc("merge_request.get.json")));
  server_.On("GET", MR(133, "/changes"),
             Reply(Doc("merge_request.changes.json")));
  server_.On("GET", MR(133, "/diffs?per_page=100"),
             Reply(Doc("merge_request.diffs.json")));
  server_.On("GET", MR(133, "/discussions?per_page=100"),
             Reply(Doc("discussions.list.json")));
  // Only the project and IID 133 in this ref matter to the registered routes.
  scm::ReviewRef ref{"gitlab", "127.0.0.1", kProject, "", "", 133, ""};

  auto review = client_->GetReview(ctx_, ref);
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_EQ((*review)->Title, "Manual job rules");
  EXPECT_EQ((*review)->State, "opened");
  EXPECT_EQ((*review)->Author, "marcel.amirault");
  EXPECT_EQ((*review)->SourceBranch, "manual-job-rules");
  EXPECT_EQ((*review)->TargetBranch, "main");
  EXPECT_EQ((*review)->HeadSHA, "e82eb4a098e32c796079ca3915e07487fc4db24c");

  // ListChanges fetches the merge request again, then /changes, then the first page of /diffs.
  // This matches the middle of the expected target list below.
  auto changes = client_->ListChanges(ctx_, ref);
  ASSERT_TRUE(changes) << changes.error().message();
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].FilePath, "VERSION");
  EXPECT_EQ((*changes)[0].OldPath, "VERSION");
  // The text comes from the diffs endpoint, not from the changes answer.
  EXPECT_EQ((*changes)[0].Diff, "@@\n-1.9.7\n+1.9.8");
  // The two documented answers come from different merge requests: the
  // file only the diffs name is reviewed too, after the listed ones.
  EXPECT_EQ((*changes)[1].FilePath, "README");
  EXPECT_EQ((*changes)[1].Diff, "@@ -1 +1 @@\n-Title\n+README");

  // ID 1129 comes before 1128, so the result is not sorted by ID. The check pins the order the
  // client builds from the discussions answer.
  auto comments = client_->ListReviewComments(ctx_, ref);
  ASSERT_TRUE(comments) << comments.error().message();
  ASSERT_EQ(comments->size(), 3u);
  EXPECT_EQ((*comments)[0].ID, 1126);
  EXPECT_EQ((*comments)[0].Body, "discussion text");
  EXPECT_EQ((*comments)[0].Author, "root");
  EXPECT_EQ((*comments)[1].ID, 1129);
  EXPECT_EQ((*comments)[2].ID, 1128);

  // Six requests: one MR fetch for GetReview, MR plus changes plus diffs for ListChanges, and MR
  // plus discussions for ListReviewComments.
  EXPECT_THAT(
      Targets(),
      ElementsAre("GET " + MR(133), "GET " + MR(133),
                  "GET " + MR(133, "/changes"),
                  "GET " + MR(133, "/diffs?per_page=100"), "GET " + MR(133),
                  "GET " + MR(133, "/discussions?per_page=100")));
  // Every bootstrap request is a read. Each carries the token and JSON Accept headers, with no
  // Content-Type and an empty body.
  for (const auto& r : server_.Requests()) {
    EXPECT_EQ(r.Header("PRIVATE-TOKEN"), "tok-123");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    EXPECT_EQ(r.body, "");
  }
}

// Each case gives a document and the fields it must decode to. The cases cover the null, absent
// and oddly typed keys that GitLab sends at different stages of a merge request.
TEST_F(ClientTest, GetMergeRequestDecodesEveryDocumentedShape) {
  struct Case {
    std::string doc;  // a fixture name or an inline document
    int64_t id, iid;
    std::string head_sha, base_sha, author, title;
    size_t labels;
  } cases[] = {
      // Repeated key, head_pipeline present, milliseconds in times.
      {"merge_request.get.json", 155016530, 133,
       "e82eb4a098e32c796079ca3915e07487fc4db24c",
       "1162f719d711319a2efb2a35566f3bfdadee8bab", "marcel.amirault",
       "Manual job rules", 0},
      // No head_pipeline key, times without fractions, labels.
      {"merge_request.create.json", 1, 1,
       "2be7ddb704c7b6b83732fdd5b9f09d5a397b5f8f",
       "c380d3acebd181f13629a25d2e2acca46ffe1e00", "admin", "test1", 2},
      // No diff_refs key at all.
      {"merge_request.changes.json", 21, 1, "", "", "jarrett",
       "Blanditiis beatae suscipit hic assumenda et molestias nisi asperiores "
       "repellat et.",
       0},
      // Right after creation: diff_refs and head_pipeline null, a count
      // that is not a number, a zone offset.
      {R"({"id":9,"iid":4,"diff_refs":null,"head_pipeline":null,
           "changes_count":"1000+","author":null,"labels":null,
           "created_at":"2021-06-01T11:50:22+03:00","title":"t"})",
       9, 4, "", "", "", "t", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 30));
    // A document starting with "{" is inline JSON; anything else is a fixture name loaded through
    // Doc.
    std::string body = c.doc.starts_with("{") ? c.doc : Doc(c.doc);
    server_.On("GET", MR(c.iid), Reply(body));
    auto mr = client_->GetMergeRequest(ctx_, kProject, c.iid);
    ASSERT_TRUE(mr) << mr.error().message();
    // ProjectID must equal the requested project in every case, including the inline document,
    // which has no project field at all.
    EXPECT_EQ((*mr)->ProjectID, kProject);
    EXPECT_EQ((*mr)->ID, c.id);
    EXPECT_EQ((*mr)->IID, c.iid);
    EXPECT_EQ((*mr)->Title, c.title);
    // HeadSHA must mirror DiffRefs.HeadSHA, and StartSHA equals BaseSHA in every case. Absent or
    // null diff_refs give empty strings rather than an error.
    EXPECT_EQ((*mr)->HeadSHA, c.head_sha);
    EXPECT_EQ((*mr)->DiffRefs.HeadSHA, c.head_sha);
    EXPECT_EQ((*mr)->DiffRefs.BaseSHA, c.base_sha);
    EXPECT_EQ((*mr)->DiffRefs.StartSHA, c.base_sha);
    // PositionType is never filled by a fetch; it is left empty, and posting sends it as "text".
    EXPECT_EQ((*mr)->DiffRefs.PositionType, "");
    EXPECT_EQ((*mr)->Author.Username, c.author);
    EXPECT_EQ((*mr)->Labels.size(), c.labels);
  }
  // The last route registered for IID 4 is the inline answer with null diff_refs. GetReview
  // therefore succeeds with an empty HeadSHA instead of failing.
  auto review = client_->GetReview(
      ctx_, scm::ReviewRef{"gitlab", "h", kProject, "", "", 4, ""});
  ASSERT_TRUE(review);
  EXPECT_EQ((*review)->HeadSHA, "");
}

// Each body breaks one typing rule: a string id, a fractional iid, a numeric changes_count, month
// 13, or a time without the T and zone. The rest are a numeric head_sha and a top-level array. All
// of them must fail with the decode prefix, and an empty body names EOF.
TEST_F(ClientTest, UndecodableAnswersFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "failed to decode response: EOF"},
      {R"({"id":"155016530"})", "failed to decode response: "},
      {R"({"iid":1.5})", "failed to decode response: "},
      {R"({"changes_count":3})", "failed to decode response: "},
      {R"({"created_at":"2022-13-01T00:00:00Z"})",
       "failed to decode response: "},
      {R"({"updated_at":"2022-05-13 07:26:38"})",
       "failed to decode response: "},
      {R"({"diff_refs":{"head_sha":7}})", "failed to decode response: "},
      {R"([])", "failed to decode response: "},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    // The same MR(5) target is registered again on each iteration, so each case's body answers its
    // own call.
    server_.On("GET", MR(5), Reply(body));
    auto mr = client_->GetMergeRequest(ctx_, kProject, 5);
    ASSERT_FALSE(mr);
    EXPECT_THAT(mr.error().message(), StartsWith(want));
  }
}

// A 105-file merge request: the diffs come in two pages of GitLab's offset
// paging, and every changed file is either paired with its diff or carries
// an error saying why not.
TEST_F(ClientTest, ListChangesPairsEveryChangedFileWithItsDiff) {
  // Builds 105 changed files and 104 diffs, so one file has no diff. Because only index 50 is
  // skipped, diff indexes below 50 still line up with the changed files, and diffs[3] and diffs[4]
  // can be replaced in place.
  Json changes = Json::array();
  Json diffs = Json::array();
  for (int i = 0; i < 105; ++i) {
    std::string path = "src/f" + std::to_string(i) + ".go";
    changes.push_back({{"old_path", path}, {"new_path", path}, {"diff", "x"}});
    // Skipping file 50 leaves a changed file with no diff on any page.
    if (i != 50) {
      diffs.push_back({{"old_path", path},
                       {"new_path", path},
                       {"diff", "@@ -1 +1 @@\n+" + std::to_string(i)}});
    }
  }
  // A rename: the diff is keyed by the new path only.
  changes[3] = {{"old_path", "old/name.go"},
                {"new_path", "new/name.go"},
                {"renamed_file", true}};
  // A rename is matched through the new path of both entries.
  diffs[3] = {{"old_path", "old/name.go"},
              {"new_path", "new/name.go"},
              {"renamed_file", true},
              {"diff", "@@ -1 +1 @@\n+renamed"}};
  // No new path: looked up by the old one.
  changes[4] = {
      {"old_path", "gone.txt"}, {"new_path", ""}, {"deleted_file", true}};
  // The diff names the deleted file under both paths while the change has an empty new path. The
  // pairing therefore has to fall back to the old path.
  diffs[4] = {{"old_path", "gone.txt"},
              {"new_path", "gone.txt"},
              {"diff", "@@ -1 +0,0 @@\n-bye"}};
  // Past the changes answer's own file limit, only the diffs know a file.
  diffs.push_back({{"old_path", "beyond/limit.go"},
                   {"new_path", "beyond/limit.go"},
                   {"diff", "@@ -0,0 +1 @@\n+late"}});
  // A minimal merge request suffices: ListChanges needs only the fetch to succeed before asking
  // for /changes.
  server_.On("GET", MR(8), Reply(R"({"id":1,"iid":8})"));
  server_.On("GET", MR(8, "/changes"),
             Reply(Json{{"id", 1}, {"changes", changes}}.dump()));
  // ServeList pages the 105 diff entries, 104 per file plus one extra. At 100 a page that is two
  // pages: 100 entries, then 5.
  server_.ServeList(MR(8, "/diffs"), diffs.dump());

  auto got = client_->ListChanges(
      ctx_, scm::ReviewRef{"gitlab", "h", kProject, "", "", 8, ""});
  ASSERT_TRUE(got) << got.error().message();
  // The result has 106 entries: the 105 changed files in their own order, then the one file that
  // only the diffs name.
  ASSERT_EQ(got->size(), 106u);
  EXPECT_EQ((*got)[0].FilePath, "src/f0.go");
  EXPECT_EQ((*got)[0].Diff, "@@ -1 +1 @@\n+0");
  EXPECT_EQ((*got)[3].FilePath, "new/name.go");
  EXPECT_EQ((*got)[3].OldPath, "old/name.go");
  EXPECT_EQ((*got)[3].Diff, "@@ -1 +1 @@\n+renamed");
  // The deleted file keeps its empty FilePath; only OldPath names it.
  EXPECT_EQ((*got)[4].FilePath, "");
  EXPECT_EQ((*got)[4].OldPath, "gone.txt");
  EXPECT_EQ((*got)[4].Diff, "@@ -1 +0,0 @@\n-bye");
  // Every file other than 50 got its diff from one of the two pages and carries no error. This
  // includes file 104, which sits on the second page.
  for (size_t i = 0; i < 105; ++i) {
    if (i == 50) continue;
    EXPECT_FALSE((*got)[i].Diff.empty()) << i;
    EXPECT_EQ((*got)[i].Error, "") << i;
  }
  EXPECT_EQ((*got)[104].Diff, "@@ -1 +1 @@\n+104");
  // The file with no diff gets an empty Diff and an explanatory Error rather than failing the
  // whole listing.
  EXPECT_EQ((*got)[50].Diff, "");
  EXPECT_EQ((*got)[50].Error,
            "no diff for this file in the merge request's diffs");
  EXPECT_EQ((*got)[105].FilePath, "beyond/limit.go");
  EXPECT_EQ((*got)[105].Diff, "@@ -0,0 +1 @@\n+late");
  // The second diffs page adds page=2 to the first page's query. ListChanges stops after that
  // page.
  EXPECT_THAT(Targets(),
              ElementsAre("GET " + MR(8), "GET " + MR(8, "/changes"),
                          "GET " + MR(8, "/diffs?per_page=100"),
                          "GET " + MR(8, "/diffs?per_page=100&page=2")));
}

// How the next page is found: the Link header's next entry (only its query:
// every page goes to the configured server), else X-Next-Page; and where
// paging ends.
TEST_F(ClientTest, ListingsFollowThePagingHeaders) {
  // The first notes request always asks for ascending order with 100 entries a page.
  const std::string target = MR(2, "/notes?per_page=100&sort=asc");
  auto note = [](int id) {
    return Json{{"id", id}, {"body", "n" + std::to_string(id)}}.dump();
  };
  struct Case {
    std::string name;
    std::vector<fakes::GitLabReply> replies;
    std::vector<std::string> want_targets;
    std::vector<int64_t> want_ids;
  };
  // Builds a 200 JSON page with the given response headers.
  auto page = [](std::string body,
                 std::vector<std::pair<std::string, std::string>> headers) {
    return fakes::GitLabReply{200, std::move(body), std::move(headers),
                              "application/json"};
  };
  // The Link case shows that only the link's query is reused. Both the other host and the other
  // project path in it are ignored in favour of MR(2)'s notes path. Header names match in any case
  // ("link", "LINK", "Link"), and an empty Link ends paging. For x-next-page, the page number is
  // appended to the first query, and an empty value ends paging.
  const Case cases[] = {
      {"link names another host; its query is used on this one",
       {page("[" + note(1) + "]",
             {{"link",
               "<https://gitlab.example.com/api/v4/projects/8/"
               "notes?page=2&per_page=100&sort=asc>; rel=\"next\""}}),
        page("[" + note(2) + "]", {{"LINK", ""}})},
       {target, MR(2, "/notes?page=2&per_page=100&sort=asc")},
       {1, 2}},
      {"keyset cursor in the link",
       {page("[" + note(1) + "]",
             {{"Link",
               "<https://h/x?pagination=keyset&cursor=abc>; "
               "rel=\"next\""}}),
        page("[]", {})},
       {target, MR(2, "/notes?pagination=keyset&cursor=abc")},
       {1}},
      {"x-next-page alone",
       {page("[" + note(1) + "]", {{"x-next-page", "2"}}),
        page("[" + note(2) + "]", {{"x-next-page", ""}})},
       {target, MR(2, "/notes?per_page=100&sort=asc&page=2")},
       {1, 2}},
      {"no paging headers: one page",
       {page("[" + note(1) + "]", {})},
       {target},
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // Reply i answers expected target i, so a client that built any other next-page target would
    // not get the page.
    for (size_t i = 0; i < c.want_targets.size(); ++i) {
      server_.On("GET", c.want_targets[i], c.replies[i]);
    }
    auto notes =
        client_->fetchMergeRequestNotes(ctx_, kProject, 2, "asc", false);
    ASSERT_TRUE(notes) << notes.error().message();
    std::vector<int64_t> ids;
    for (const auto& n : notes->Notes) ids.push_back(n.ID);
    EXPECT_EQ(ids, c.want_ids);
    std::vector<std::string> want;
    for (const auto& t : c.want_targets) want.push_back("GET " + t);
    EXPECT_EQ(Targets(), want);
  }
}

// Every page is empty but points to a next page that points to itself. With X-Next-Page "1", the
// target gains "&page=1"; with the Link, the query "page=9" is used again each time.
TEST_F(ClientTest, ListingThatNeverEndsFailsAfter200Pages) {
  auto endless = [](std::string header, std::string value) {
    return fakes::GitLabReply{200, "[]", {{header, value}}, "application/json"};
  };
  server_.On("GET", MR(2, "/discussions?per_page=100"),
             endless("X-Next-Page", "1"));
  server_.On("GET", MR(2, "/discussions?per_page=100&page=1"),
             endless("X-Next-Page", "1"));
  server_.On("GET", MR(2, "/notes?per_page=100&sort=asc"),
             endless("Link", "<https://h/n?page=9>; rel=next"));
  server_.On("GET", MR(2, "/notes?page=9"),
             endless("Link", "<https://h/n?page=9>; rel=next"));
  // The discussions fail over to the notes, whose error is the one reported;
  // each listing gives up after 200 pages.
  auto mr = MergeRequest(2);
  auto got = client_->ListExistingComments(ctx_, &mr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "listing did not end after 200 pages: GET " +
                URL(MR(2, "/notes?per_page=100&sort=asc")));
  // 400 requests are 200 discussions pages and then 200 notes pages. The reported error names the
  // first notes request, not the page where it stopped.
  EXPECT_EQ(server_.Requests().size(), 400u);
}

// No /changes route is registered, so the fake answers 404. The message adds a readable
// explanation of that status.
TEST_F(ClientTest, ListChangesStopsAtTheFirstFailure) {
  server_.On("GET", MR(8), Reply(R"({"id":1,"iid":8})"));
  auto got = client_->ListChanges(
      ctx_, scm::ReviewRef{"gitlab", "h", kProject, "", "", 8, ""});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "GitLab GET " + URL(MR(8, "/changes")) +
                " returned 404: Project or merge request not found.");
  // The error also carries a typed APIError with the status code, which callers can read through
  // As.
  const scm::APIError* api = got.error().As<scm::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 404);
  // The failure of /changes ends ListChanges before it asks for diffs.
  EXPECT_EQ(server_.Requests().size(), 2u);  // no diffs request
}

// Every operation that takes a merge-request pointer checks it for null before sending anything.
TEST_F(ClientTest, OperationsWithoutMergeRequestSendNothing) {
  EXPECT_EQ(client_->GetDiffs(ctx_, nullptr).error().message(),
            "merge request is required");
  EXPECT_EQ(client_->ListChangedFiles(ctx_, nullptr).error().message(),
            "merge request is required");
  EXPECT_EQ(client_->ListExistingComments(ctx_, nullptr).error().message(),
            "merge request is required");
  EXPECT_EQ(client_->PostSummaryComment(ctx_, nullptr, "x").error().message(),
            "merge request is required");
  EXPECT_EQ(
      client_->PostInlineDiscussion(ctx_, nullptr, {}, "x").error().message(),
      "merge request is required");
  EXPECT_TRUE(server_.Requests().empty());
}

// Discussion "a" holds only a system note and so yields nothing. In "b" the system note is dropped
// and the reply kept. In "c", resolved does not filter, and note 4, which has no "system" key, is
// kept.
TEST_F(ClientTest, ExistingCommentsCarryPositionsAndSkipSystemNotes) {
  Json system_note = {{"id", 1}, {"body", "added 1 commit"}, {"system", true}};
  Json discussions = Json::array({
      {{"id", "a"}, {"notes", {system_note}}},
      {{"id", "b"},
       {"notes",
        {system_note,
         {{"id", 2},
          {"body", "reply"},
          {"author", {{"name", "Ann"}, {"username", "ann"}}},
          {"system", false}}}}},
      {{"id", "c"},
       {"resolved", true},
       {"notes",
        {{{"id", 3},
          {"body", "on a removed line"},
          {"system", false},
          {"position",
           {{"old_path", "old.c"},
            {"new_path", ""},
            {"old_line", 12},
            {"new_line", nullptr}}}},
         {{"id", 4},
          {"body", "new side wins"},
          {"position",
           {{"old_path", "a.c"},
            {"new_path", "b.c"},
            {"old_line", 12},
            {"new_line", 40}}}}}}},
  });
  server_.On("GET", MR(2, "/discussions?per_page=100"),
             Reply(discussions.dump()));
  auto mr = MergeRequest(2);
  auto got = client_->ListExistingComments(ctx_, &mr);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, 2);
  EXPECT_EQ((*got)[0].Author.Name, "Ann");
  // A note without a position gets an empty FilePath and no Line.
  EXPECT_EQ((*got)[0].FilePath, "");
  EXPECT_FALSE((*got)[0].Line.has_value());
  // With an empty new path and a null new line, the old path and old line are used.
  EXPECT_EQ((*got)[1].FilePath, "old.c");
  EXPECT_EQ((*got)[1].Line, 12);
  // When both sides are set, the new path and new line win over the old ones.
  EXPECT_EQ((*got)[2].FilePath, "b.c");
  EXPECT_EQ((*got)[2].Line, 40);

  // GitLab's documented diff note, with null lines inside its line_range.
  server_.On("GET", MR(2, "/discussions?per_page=100"),
             Reply(Doc("discussions.list.diff_note.json")));
  // ListComments reads the same discussions route. Null lines inside a line_range do not stop the
  // position's new line from being read.
  got = client_->ListComments(ctx_, &mr);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, 1128);
  EXPECT_EQ((*got)[0].FilePath, "package.json");
  EXPECT_EQ((*got)[0].Line, 27);
}

// Any failure of the discussions request falls back to the notes, asked in
// ascending order, without system notes and without positions.
TEST_F(ClientTest, DiscussionsFailureFallsBackToNotes) {
  // Note 10 has a position, note 11 is a system note, and note 12 is plain.
  Json notes = Json::array({
      {{"id", 10},
       {"body", "first"},
       {"system", false},
       {"author", {{"name", "Ann"}, {"username", "ann"}}},
       {"created_at", "2013-10-02T08:57:14Z"},
       {"position", {{"new_path", "x.go"}, {"new_line", 3}}}},
      {{"id", 11}, {"body", "merged"}, {"system", true}},
      {{"id", 12}, {"body", "second"}, {"system", false}},
  });
  // The four failures are a 403, a 500 with an empty body, a 200 object where a list is expected,
  // and a 200 HTML page. Each one must trigger the fallback.
  const fakes::GitLabReply failures[] = {
      Reply(R"({"message":"403 Forbidden"})", 403),
      Reply("", 500),
      Reply(R"({"message":"not a list"})"),
      Reply("<html>proxy error</html>"),
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.body);
    server_.ClearRequests();
    server_.On("GET", MR(2, "/discussions?per_page=100"), failure);
    server_.On("GET", MR(2, "/notes?per_page=100&sort=asc"),
               Reply(notes.dump()));
    auto mr = MergeRequest(2);
    auto got = client_->ListExistingComments(ctx_, &mr);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].ID, 10);
    EXPECT_EQ((*got)[0].Author.Username, "ann");
    // The fallback drops positions even when a note has one, so note 10 has no path or line.
    EXPECT_EQ((*got)[0].FilePath, "");
    EXPECT_FALSE((*got)[0].Line.has_value());
    EXPECT_EQ((*got)[1].ID, 12);
    // Exactly two requests are made: the failed discussions request, then a single notes request
    // in ascending order.
    EXPECT_THAT(Targets(),
                ElementsAre("GET " + MR(2, "/discussions?per_page=100"),
                            "GET " + MR(2, "/notes?per_page=100&sort=asc")));
  }
}

// When both listings fail, the discussions error is discarded and the notes error is returned. A
// 403 adds a hint to check the token variable.
TEST_F(ClientTest, NotesErrorIsReturnedWhenBothFail) {
  server_.On("GET", MR(2), Reply(R"({"id":1,"iid":2})"));
  server_.On("GET", MR(2, "/discussions?per_page=100"), Reply("{}", 403));
  server_.On("GET", MR(2, "/notes?per_page=100&sort=asc"),
             Reply(R"({"message":"403 Forbidden"})", 403));
  auto got = client_->ListReviewComments(
      ctx_, scm::ReviewRef{"gitlab", "h", kProject, "", "", 2, ""});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "GitLab GET " + URL(MR(2, "/notes?per_page=100&sort=asc")) +
                " returned 403: Authentication failed. Check GITLAB_TOKEN.");
}

TEST_F(ClientTest, FetchNotesSortAndSystemNotes) {
  // Only the exact string "desc" sorts descending. "DESC" and an empty sort both fall back to
  // ascending.
  const std::pair<std::string, std::string> sorts[] = {
      {"desc", "&sort=desc"}, {"DESC", "&sort=asc"}, {"", "&sort=asc"}};
  for (const auto& [sort, query] : sorts) {
    server_.On("GET", MR(3, "/notes?per_page=100" + query),
               Reply(Doc("notes.list.issue_example_with_system_notes.json")));
    auto got = client_->fetchMergeRequestNotes(ctx_, kProject, 3, sort, false);
    ASSERT_TRUE(got) << sort << ": " << got.error().message();
    // Both documented notes are system notes, so with includeSystem false the listing is empty
    // whatever the sort.
    EXPECT_TRUE(got->Notes.empty());  // both documented notes are system
  }
  // With includeSystem true, both notes come back with their body, author, system flag and
  // creation time. CreatedAt prints as an RFC 3339 UTC time.
  auto all = client_->fetchMergeRequestNotes(ctx_, kProject, 3, "desc", true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Notes.size(), 2u);
  EXPECT_EQ(all->Notes[1].ID, 305);
  EXPECT_EQ(all->Notes[1].Body, "Text of the comment\r\n");
  EXPECT_EQ(all->Notes[1].Author.Name, "Pip");
  EXPECT_TRUE(all->Notes[1].System);
  EXPECT_EQ(all->Notes[1].CreatedAt.String(), "2013-10-02T09:56:03Z");
}

// The file path is escaped with %2F and %20, while the ref escapes its slash and turns its space
// into "+". A wrong escape would miss the route.
TEST_F(ClientTest, FileAtRefEscapesAndDecodesContent) {
  const std::string target =
      std::string("/api/v4/projects/") + testing::kEscapedProject +
      "/repository/files/src%2Fmy%20file.go?ref=feature%2Fx+y";
  // The Base64 cases cover line breaks and CRLF inside the content, which are skipped when
  // decoding. Missing padding, padding in the middle, and a character outside the alphabet all
  // come back as sent. Content marked "text" or with no encoding is never decoded, even if it
  // looks like Base64.
  struct Case {
    std::string encoding, content, want;
  } cases[] = {
      {"base64", "aGVsbG8g\nd29y\r\nbGQ=", "hello world"},
      {"base64", "aGk=", "hi"},
      {"base64", "aGk", "aGk"},            // not padded: returned as sent
      {"base64", "aGk=aGk=", "aGk=aGk="},  // padding inside
      {"base64", "a$k=", "a$k="},
      {"text", "aGk=", "aGk="},
      {"", "plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding + " " + c.content);
    Json file = {{"file_path", "src/my file.go"},
                 {"ref", "feature/x y"},
                 {"size", 11},
                 {"encoding", c.encoding},
                 {"content", c.content},
                 {"content_sha256", "abc"}};
    server_.On("GET", target, Reply(file.dump()));
    auto got = client_->GetFileAtRefDetails(ctx_, kProject, "src/my file.go",
                                            "feature/x y");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Content, c.want);
    // Encoding is reported as "text" whatever the server sent, because Content is already decoded.
    // The other metadata fields pass through unchanged.
    EXPECT_EQ(got->Encoding, "text");
    EXPECT_EQ(got->FilePath, "src/my file.go");
    EXPECT_EQ(got->Ref, "feature/x y");
    EXPECT_EQ(got->Size, 11);
    EXPECT_EQ(got->ContentSHA256, "abc");
  }
  // The documented example's content is cut short and so is not Base64.
  server_.On("GET", target, Reply(Doc("repository_files.get.json")));
  // GetFileAtRef returns just the content. A cut-short documented value that does not decode comes
  // back unchanged.
  auto got =
      client_->GetFileAtRef(ctx_, kProject, "src/my file.go", "feature/x y");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "IyA9PSBTY2hlbWEgSW5mb3...");
}

// The raw file at a branch: the branch's own content, nothing for a 404 (no
// such file or branch), an error for anything else.
TEST_F(ClientTest, ReadFileAtABranch) {
  // ServeFile gives the same path different content on two branches, so reading the wrong branch
  // would show.
  server_.ServeFile(kProject, "release/1.0", "conf/my settings.toml",
                    "a = 1\n");
  server_.ServeFile(kProject, "main", "conf/my settings.toml", "a = 2\n");
  scm::ReviewRef ref;
  ref.ProjectID = kProject;
  auto got =
      client_->ReadFile(ctx_, ref, "conf/my settings.toml", "release/1.0");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, std::optional<std::string>("a = 1\n"));
  // A branch with no such file is answered with 404, which ReadFile turns into an empty optional
  // rather than an error.
  got = client_->ReadFile(ctx_, ref, "conf/my settings.toml", "other");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, std::nullopt);
  // The raw endpoint escapes the project id, the file path and the ref with %2F and %20.
  EXPECT_EQ(server_.Requests()[0].target,
            "/api/v4/projects/group%2Fsub%2Fproject/repository/files/"
            "conf%2Fmy%20settings.toml/raw?ref=release%2F1.0");

  server_.On("GET",
             "/api/v4/projects/group%2Fsub%2Fproject/repository/files/"
             "x.toml/raw?ref=main",
             Reply(R"({"message":"500 Internal Server Error"})", 500));
  // A 500 stays an error, with its status readable through APIError.
  got = client_->ReadFile(ctx_, ref, "x.toml", "main");
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().As<scm::APIError>(), nullptr);
  EXPECT_EQ(got.error().As<scm::APIError>()->StatusCode, 500);
}

// After Close, calls fail at the pacer with "rate limiter stopped" before sending anything. A
// second Close is allowed.
TEST_F(ClientTest, ClosedClientSendsNothing) {
  client_->Close();
  auto got = client_->GetMergeRequest(ctx_, kProject, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "rate limiter stopped");
  client_->Close();
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ClientTest, EndedContextEndsTheCall) {
  server_.On("GET", MR(1), Reply(Doc("merge_request.get.json")));
  // The context is canceled before the call, so the error comes from the context and matches
  // ErrCanceled.
  auto ctx = base::Context::WithCancel(ctx_);
  ctx.Cancel();
  auto got = client_->GetReview(
      ctx, scm::ReviewRef{"gitlab", "h", kProject, "", "", 1, ""});
  ASSERT_FALSE(got);
  // Ended before the pacer let the request go: nothing was sent.
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
  EXPECT_TRUE(server_.Requests().empty());
}

// Whether the last reviewed head is still in the history, against GitLab's
// documented compare answer: no commit from the new head back to the old
// one, then the files from the old head to the new one.
TEST_F(ClientTest, CompareTellsAncestorsFromRewrittenHistory) {
  const std::string kOld = "ae73cb07c9eeaf35924a10f713b364d32b2dd34f";
  const std::string kNew = "0b4bc9a49b562e85de7cc9e834518ea6828729b9";
  const std::string compare = std::string("/api/v4/projects/") +
                              testing::kEscapedProject + "/repository/compare";
  // "back" asks from the new head to the old one; "forward" asks from the old head to the new one.
  const std::string back = compare + "?from=" + kNew + "&to=" + kOld;
  const std::string forward = compare + "?from=" + kOld + "&to=" + kNew;
  const Json documented = Json::parse(Doc("repository.compare.json"));
  // No commits on the way back means the old head is reachable from the new one.
  Json nothing_back = documented;
  nothing_back["commits"] = Json::array();
  nothing_back["diffs"] = Json::array();
  // compare_timeout on the forward answer must fail Compare rather than return a partial file
  // list.
  Json timed_out = documented;
  timed_out["compare_timeout"] = true;
  // The added diff has different old and new paths, and Files lists both, old first.
  Json renamed = documented;
  renamed["diffs"].push_back(documented["diffs"][0]);
  renamed["diffs"][1]["old_path"] = "lib/old.rb";
  renamed["diffs"][1]["new_path"] = "lib/new.rb";
  scm::ReviewRef ref{"gitlab", "127.0.0.1", kProject, "", "", 1, ""};

  struct Case {
    const char* name;
    Json back;  // null: no such route
    Json forward;
    bool ancestor;
    std::vector<std::string> files;
    std::string error;  // empty: succeeds
  };
  // In "rewritten", the back answer holds commits, so Ancestor is false and the forward route is
  // never asked. In "server error", the back request itself gets a 500.
  const Case cases[] = {
      {"ancestor",
       nothing_back,
       documented,
       true,
       {"files/js/application.js"},
       ""},
      {"rename",
       nothing_back,
       renamed,
       true,
       {"files/js/application.js", "lib/old.rb", "lib/new.rb"},
       ""},
      // Force push: the old head has a commit the new one does not reach.
      {"rewritten", documented, nullptr, false, {}, ""},
      {"timeout",
       nothing_back,
       timed_out,
       false,
       {},
       "the server timed out comparing the commits"},
      {"server error", nullptr, nullptr, false, {}, "returned 500"},
  };
  for (const Case& c : cases) {
    server_.ClearRequests();
    // A null answer in a case registers a 500 for that route.
    server_.On("GET", back,
               c.back.is_null() ? Reply("{}", 500) : Reply(c.back.dump()));
    server_.On(
        "GET", forward,
        c.forward.is_null() ? Reply("{}", 500) : Reply(c.forward.dump()));
    auto got = client_->Compare(ctx_, ref, kOld, kNew);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Ancestor, c.ancestor) << c.name;
    EXPECT_EQ(got->Files, c.files) << c.name;
    // A rewritten history needs no second request.
    EXPECT_EQ(server_.Requests().size(), c.ancestor ? 2u : 1u) << c.name;
  }
  // The same commit: nothing to ask.
  server_.ClearRequests();
  // Equal commits return an ancestor with no files without sending any request.
  auto same = client_->Compare(ctx_, ref, kNew, kNew);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Ancestor);
  EXPECT_TRUE(same->Files.empty());
  EXPECT_TRUE(server_.Requests().empty());
}

// The documented request and answer; GitLab's 409 (another update of the
// commit's statuses under way) is tried again, other refusals are final.
TEST_F(ClientTest, CommitStatusTriesAgainAfterAConflictOnly) {
  const std::string target = std::string("/api/v4/projects/") +
                             testing::kEscapedProject +
                             "/statuses/18f3e63d0558";
  const scm::ReviewRef ref{"gitlab", "h", kProject, "", "", 1, ""};
  // A failure state is sent as "failed", the state name GitLab uses.
  const scm::CommitStatus status{.State = scm::CommitState::kFailure,
                                 .Name = "orvik-review",
                                 .Description = "1 finding: 1 high",
                                 .TargetURL = "https://ci.example.com/jobs/7"};
  // Two replies for one target answer successive requests in order: a 409 first, then the
  // documented 201.
  server_.On("POST", target,
             {Reply(R"({"message":"409 Conflict"})", 409),
              Reply(Doc("commit_status.create.json"), 201)});
  auto st = client_->SetCommitStatus(ctx_, ref, "18f3e63d0558", status);
  ASSERT_TRUE(st) << st.error().message();
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The retried body sends state, name, description and target_url in this order.
  EXPECT_EQ(requests[1].body,
            R"({"state":"failed","name":"orvik-review",)"
            R"("description":"1 finding: 1 high",)"
            R"("target_url":"https://ci.example.com/jobs/7"})");

  server_.ClearRequests();
  // A 403 is not retried, so exactly one request is sent.
  server_.On("POST", target, Reply(R"({"message":"403 Forbidden"})", 403));
  st = client_->SetCommitStatus(ctx_, ref, "18f3e63d0558", status);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("returned 403"));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

}  // namespace
}  // namespace gitlab
