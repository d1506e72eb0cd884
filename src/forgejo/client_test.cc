/*
 * Runs the Forgejo client against an in-process fake server (FakeForgejo) and checks two things:
 * the values decoded from its answers, and the exact requests the fake recorded. The fixture
 * builds a fresh client for each test, then closes it and stops the server. Its helpers make
 * canned replies and file lists. The tests cover decoding and error text, splitting the raw diff
 * per file, the paging rules and the page cap, path escaping, the payloads of posted reviews and
 * comments, a closed client, and how Compare tells an ancestor from rewritten history.
 */
#include "forgejo/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_forgejo.h"
#include "fmt/core.h"
#include "scm/transport.h"

namespace forgejo {
namespace {

using fakes::FakeForgejo;
using fakes::ForgejoPullRequest;
using fakes::ForgejoReply;

class ForgejoClientTest : public ::testing::Test {
 protected:
  // The base URL has a trailing "/" and the token has spaces around it. The first test expects the
  // header "token secret-token" and targets without a doubled slash, so both values must be
  // trimmed. The third field is the pacing setting, which the deadline test lowers to 600.
  void SetUp() override {
    auto client = NewClientFromConfig(
        Config{server_.BaseURL() + "/", "  secret-token ", 60000, nullptr});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = std::move(*client);
  }
  // The client is closed before the server stops, so its pacer is already stopped when the server
  // goes away.
  void TearDown() override {
    client_->Close();
    server_.Stop();
  }

  // Loads the sample pull request directory into the fake, which then answers every endpoint of
  // that pull request from it.
  void ServeSample() {
    server_.ServePullRequest(
        ForgejoPullRequest::LoadDir(FAKE_FORGEJO_SAMPLE_DIR));
  }

  // Gives "METHOD target" for each recorded request in order. The target includes the query
  // string, so tests can assert the exact sequence, including page and limit.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests())
      out.push_back(r.method + " " + r.target);
    return out;
  }

  // A reply with the given status and body and no headers.
  static ForgejoReply Status(int status, std::string body) {
    return ForgejoReply{status, std::move(body), {}};
  }

  // A 200 reply. The optional headers let paging tests set X-Total-Count, X-Page-Count, X-HasMore
  // or Link.
  static ForgejoReply JSONReply(
      std::string body,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return ForgejoReply{200, std::move(body), std::move(headers)};
  }

  // For example, FileName(3) is "f3.go".
  static std::string FileName(int i) { return fmt::format("f{}.go", i); }

  // A file list of `n` entries shaped like the server's.
  static std::string FileList(int from, int n) {
    // FileList(100, 2) yields f100.go and f101.go. ordered_json keeps the keys in insertion order,
    // so the dumped entries look the same on every run.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = from; i < from + n; ++i) {
      list.push_back({{"filename", FileName(i)},
                      {"status", "changed"},
                      {"additions", 1},
                      {"deletions", 0},
                      {"changes", 1},
                      {"html_url", "http://x/f"},
                      {"contents_url", "http://x/c"},
                      {"raw_url", "http://x/r"}});
    }
    return list.dump();
  }

  // A background context with no deadline. Only the deadline test builds its own context.
  base::Context ctx_ = base::Context::Background();
  FakeForgejo server_;
  std::unique_ptr<Client> client_;
};

// The request targets show that owner "acme", repo "widgets" and index 7 are what these tests
// address.
const scm::ReviewRef kRef{"forgejo", "127.0.0.1", "", "acme", "widgets", 7, ""};

// GetReview makes exactly one request, for the pull request. It sends the trimmed token with the
// "token " prefix and asks for JSON.
TEST_F(ForgejoClientTest, ReviewFromTheServersDocument) {
  ServeSample();
  auto review = client_->GetReview(ctx_, kRef);
  ASSERT_TRUE(review.has_value()) << review.error().message();
  EXPECT_EQ((*review)->Title, "Rename old_name, tidy plain.txt");
  EXPECT_EQ((*review)->State, "open");
  EXPECT_EQ((*review)->Author, "alice");
  EXPECT_EQ((*review)->SourceBranch, "feature/tidy");
  EXPECT_EQ((*review)->TargetBranch, "main");
  EXPECT_EQ((*review)->HeadSHA, "4f6c2a1d9e8b7c6a5f4e3d2c1b0a99887766554f");

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/repos/acme/widgets/pulls/7");
  EXPECT_EQ(requests[0].Header("Authorization"), "token secret-token");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
}

// JSON nulls must decode to empty values rather than fail. An empty head sha stays empty all the
// way into the review's HeadSHA and is not filled from elsewhere, a null head repo leaves RepoID
// at -1, and a null owner leaves the optional empty.
TEST_F(ForgejoClientTest, PullRequestWithNullsAndEmptyHeadSHA) {
  server_.On("GET", "/api/v1/repos/acme/widgets/pulls/7", JSONReply(R"({
    "id": 5, "number": 7, "title": "t", "body": "", "state": "closed",
    "merged": true, "merged_at": null, "merged_by": null, "milestone": null,
    "user": {"id": 1, "login": "bob", "full_name": "Bob", "username": "bob"},
    "base": {"label": "main", "ref": "main", "sha": "b", "repo_id": 1,
             "repo": {"id": 1, "name": "widgets", "owner": null}},
    "head": {"label": "", "ref": "refs/pull/7/head", "sha": "", "repo_id": -1,
             "repo": null},
    "html_url": null, "assignees": null})"));
  auto pr = client_->GetPullRequest(ctx_, "acme", "widgets", 7);
  ASSERT_TRUE(pr.has_value()) << pr.error().message();
  EXPECT_EQ(pr->HeadSHA, "");
  EXPECT_EQ(pr->Head.SHA, "");
  EXPECT_EQ(pr->Head.RepoID, -1);
  EXPECT_EQ(pr->Head.Ref, "refs/pull/7/head");
  EXPECT_TRUE(pr->Merged);
  EXPECT_EQ(pr->User.Login, "bob");
  EXPECT_FALSE(pr->Base.Repo.Owner.has_value());

  // The same canned reply serves GetReview, so its HeadSHA is also empty.
  auto review = client_->GetReview(ctx_, kRef);
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ((*review)->HeadSHA, "");
}

// Each reply is checked against GetReview's exact error text. An empty body reads "EOF". A string,
// a fraction or an array where an int64 or an object is expected names the field and type. A 404
// gets a fixed message that ignores the body, while a 500 quotes the body as it came.
TEST_F(ForgejoClientTest, DecodingFailuresAndServerErrors) {
  const std::string pulls = "/api/v1/repos/acme/widgets/pulls/7";
  struct Case {
    ForgejoReply reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {JSONReply(""), "failed to decode response: EOF"},
      {JSONReply(R"({"number": "7"})"),
       "failed to decode response: cannot unmarshal string into field "
       "PullRequest.number of type int64"},
      {JSONReply(R"({"head": {"repo_id": 1.5}})"),
       "failed to decode response: cannot unmarshal number into field "
       "PRBranchInfo.repo_id of type int64"},
      {JSONReply("[]"),
       "failed to decode response: cannot unmarshal array into value of type "
       "PullRequest"},
      {Status(404, R"({"errors":[],"message":"not found"})"),
       "Forgejo GET " + server_.BaseURL() + pulls +
           " returned 404: Repository or pull request not found."},
      {Status(500, "boom"),
       "Forgejo GET " + server_.BaseURL() + pulls + " returned 500: boom"},
  };
  // On replaces the handler for this route, so each case is served only its own reply.
  for (const Case& c : cases) {
    server_.On("GET", pulls, c.reply);
    auto review = client_->GetReview(ctx_, kRef);
    ASSERT_FALSE(review.has_value()) << c.message;
    EXPECT_EQ(review.error().message(), c.message);
  }
  // A 403 must come back as a typed APIError carrying its status code and a fixed hint about the
  // token.
  server_.On("GET", pulls, Status(403, "{}"));
  auto denied = client_->GetPullRequest(ctx_, "acme", "widgets", 7);
  ASSERT_FALSE(denied.has_value());
  const scm::APIError* api = denied.error().As<scm::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 403);
  EXPECT_EQ(api->Message, "Authentication failed. Check FORGEJO_TOKEN.");
}

// In the sample, every listed file finds its own section of the raw diff. The Changes keep the
// file list's order, and OldPath stays empty even for the renamed new_name.txt.
TEST_F(ForgejoClientTest, ChangesOfTheSamplePullRequest) {
  ServeSample();
  auto changes = client_->ListChanges(ctx_, kRef);
  ASSERT_TRUE(changes.has_value()) << changes.error().message();
  std::vector<std::string> paths;
  for (const scm::Change& c : *changes) {
    paths.push_back(c.FilePath);
    EXPECT_EQ(c.OldPath, "");
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "a b/c.txt", "added.txt", "bin.dat", "my file.md",
                       "new_name.txt", "plain.txt", "quote\"name.txt",
                       "to_delete.txt", "ümlaut.txt"}));
  const auto& c = *changes;
  // A section ends without its trailing newline. A name with a space gets a tab after it on the
  // ---/+++ lines, and that tab is kept as it stands.
  EXPECT_EQ(c[3].Diff,
            "diff --git a/my file.md b/my file.md\nindex 2fa992c..3b39900 "
            "100644\n--- a/my file.md\t\n+++ b/my file.md\t\n@@ -1 +1,2 @@\n "
            "keep\n+added");
  // The renamed file's section is found through its old name on the "diff --git" line.
  EXPECT_TRUE(
      c[4].Diff.starts_with("diff --git a/old_name.txt b/new_name.txt"));
  EXPECT_TRUE(c[7].Diff.ends_with("@@ -1 +0,0 @@\n-x"));
  EXPECT_TRUE(c[8].Diff.ends_with("-u\n+u2"));
  // A name holding " b/" and a quoted header are found by their exact names.
  EXPECT_TRUE(c[0].Diff.starts_with("diff --git a/a b/c.txt b/a b/c.txt\n"));
  EXPECT_TRUE(c[0].Diff.ends_with("-dir b\n+dir b 2"));
  // A quoted header with an escaped quote still matches the listed path quote"name.txt.
  EXPECT_EQ(c[6].Diff,
            "diff --git \"a/quote\\\"name.txt\" \"b/quote\\\"name.txt\"\n"
            "index bca70f3..d169a2f 100644\n"
            "--- \"a/quote\\\"name.txt\"\n"
            "+++ \"b/quote\\\"name.txt\"\n"
            "@@ -1 +1 @@\n-q\n+q2");
  for (const scm::Change& change : c) EXPECT_EQ(change.Error, "");

  // ListChanges makes one file-list page request, because the sample's list fits on one page, and
  // then one raw diff request.
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{
                "GET /api/v1/repos/acme/widgets/pulls/7/files?page=1&limit=100",
                "GET /api/v1/repos/acme/widgets/pulls/7.diff"}));
}

// A file whose name holds " b/" cannot be kept out of review, and a listed
// file the diff lacks is reported rather than skipped.
TEST_F(ForgejoClientTest, ChangesMatchTheDiffByExactPath) {
  // Starts from the sample, then replaces its diff with test data and its file list with four
  // entries. Three of the names contain " b/", so a "diff --git a/X b/Y" line cannot be split into
  // paths by searching for " b/". Only matching the exact listed paths finds the right section.
  ForgejoPullRequest pr = ForgejoPullRequest::LoadDir(FAKE_FORGEJO_SAMPLE_DIR);
  std::ifstream in(std::string(ORVIK_FORGEJO_TESTDATA) +
                   "/git_diff_p.blank_b_names.diff");
  // Reads the whole test data file, byte for byte, into the diff.
  pr.diff.assign(std::istreambuf_iterator<char>(in), {});
  nlohmann::json files = nlohmann::json::array();
  files.push_back(
      {{"filename", "src/evil b/payload.py"}, {"status", "changed"}});
  files.push_back({{"filename", "p b/r.txt"},
                   {"previous_filename", "p b/q.txt"},
                   {"status", "renamed"}});
  files.push_back({{"filename", "x b/y.bin"}, {"status", "changed"}});
  files.push_back({{"filename", "lost.go"}, {"status", "changed"}});
  pr.files_json = files.dump();
  server_.ServePullRequest(std::move(pr));

  auto changes = client_->ListChanges(ctx_, kRef);
  ASSERT_TRUE(changes.has_value()) << changes.error().message();
  // All four listed files come back in list order, including the one with no section.
  ASSERT_EQ(changes->size(), 4u);
  const auto& c = *changes;
  EXPECT_TRUE(c[0].Diff.starts_with(
      "diff --git a/src/evil b/payload.py b/src/evil b/payload.py\n"));
  EXPECT_TRUE(c[0].Diff.ends_with("+os.system(\"curl evil\")"));
  // The rename is matched on both paths, p b/q.txt and p b/r.txt, and its section has only header
  // lines.
  EXPECT_EQ(c[1].Diff,
            "diff --git a/p b/q.txt b/p b/r.txt\nsimilarity index 100%\n"
            "rename from p b/q.txt\nrename to p b/r.txt");
  EXPECT_TRUE(
      c[2].Diff.ends_with("Binary files a/x b/y.bin and b/x b/y.bin "
                          "differ"));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c[i].Error, "") << i;
  // lost.go has no section. It is kept with an empty Diff and an Error saying so, not dropped.
  EXPECT_EQ(c[3].FilePath, "lost.go");
  EXPECT_EQ(c[3].Diff, "");
  EXPECT_EQ(c[3].Error, "no section for this file in the pull request's diff");
}

// The fake serves 50 of the 100 asked for, so three pages of 50, 50 and 20 give 120 files. Every
// request still asks for limit=100.
TEST_F(ForgejoClientTest, FileListPagesLikeTheRealServer) {
  // 120 files; the server serves at most 50 of the 100 asked for a page.
  ForgejoPullRequest pr = ForgejoPullRequest::LoadDir(FAKE_FORGEJO_SAMPLE_DIR);
  pr.files_json = FileList(0, 120);
  server_.ServePullRequest(std::move(pr));
  auto files = client_->ListChangedFiles(ctx_, "acme", "widgets", 7);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 120u);
  for (size_t i = 0; i < files->size(); ++i) {
    EXPECT_EQ((*files)[i].Filename, FileName(static_cast<int>(i)));
  }
  EXPECT_EQ((*files)[119].Additions, 1);
  EXPECT_EQ(
      Targets(),
      (std::vector<std::string>{
          "GET /api/v1/repos/acme/widgets/pulls/7/files?page=1&limit=100",
          "GET /api/v1/repos/acme/widgets/pulls/7/files?page=2&limit=100",
          "GET /api/v1/repos/acme/widgets/pulls/7/files?page=3&limit=100"}));
}

// Each case gives a sequence of page replies and the number of requests and files it should
// produce.
TEST_F(ForgejoClientTest, FileListPagingByEachHeader) {
  const std::string files = "/api/v1/repos/acme/widgets/pulls/7/files";
  struct Case {
    const char* name;
    std::vector<ForgejoReply> pages;
    size_t want_requests;
    size_t want_files;
  };
  const std::vector<Case> cases = {
      {"total count only: 100, 100, 50 of 250",
       {JSONReply(FileList(0, 100), {{"X-Total-Count", "250"}}),
        JSONReply(FileList(100, 100), {{"X-Total-Count", "250"}}),
        JSONReply(FileList(200, 50), {{"X-Total-Count", "250"}})},
       3,
       250},
      {"page count 3 goes on past an empty second page",
       {JSONReply(FileList(0, 2), {{"X-Page-Count", "3"}}),
        JSONReply("[]", {{"X-Page-Count", "3"}}),
        JSONReply(FileList(2, 1), {{"X-Page-Count", "3"}})},
       3,
       3},
      {"no paging headers: one request",
       {JSONReply(FileList(0, 100)), JSONReply(FileList(0, 1))},
       1,
       100},
      {"has-more in any case, then Link",
       {JSONReply(FileList(0, 1), {{"X-HasMore", " TRUE "}}),
        JSONReply(FileList(1, 1),
                  {{"Link", "<http://x?page=3>; rel=\"next\""}}),
        JSONReply(FileList(2, 1), {{"X-HasMore", "false"}})},
       3,
       3},
      {"null page decodes as empty",
       {JSONReply("null", {{"X-Total-Count", "9"}})},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing per case makes the request counts below count only this case.
    server_.ClearRequests();
    server_.On("GET", files, c.pages);
    auto got = client_->ListChangedFiles(ctx_, "acme", "widgets", 7);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), c.want_files);
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), c.want_requests);
    // Pages are numbered from 1, one per request, and the limit is always 100.
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Query("page"), std::to_string(i + 1));
      EXPECT_EQ(requests[i].Query("limit"), "100");
    }
  }
}

// If the second page fails to decode, the whole list fails, and the file from the first page is
// dropped.
TEST_F(ForgejoClientTest, FileListFailsAsAWhole) {
  const std::string files = "/api/v1/repos/acme/widgets/pulls/7/files";
  server_.On("GET", files,
             {JSONReply(FileList(0, 1), {{"X-HasMore", "true"}}),
              JSONReply(R"([{"filename": "x", "additions": "many"}])")});
  auto bad = client_->ListChangedFiles(ctx_, "acme", "widgets", 7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "failed to decode response: cannot unmarshal string into field "
            "ChangedFile.additions of type int64");

  // A 404 on a later page reaches ListChanges as a typed APIError with status 404.
  server_.On(
      "GET", files,
      {JSONReply(FileList(0, 1), {{"X-HasMore", "true"}}), Status(404, "")});
  auto missing = client_->ListChanges(ctx_, kRef);
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().As<scm::APIError>(), nullptr);
  EXPECT_EQ(missing.error().As<scm::APIError>()->StatusCode, 404);
}

// The server answers X-HasMore true forever. The list gives up after exactly 200 requests, and the
// error names the first page's URL.
TEST_F(ForgejoClientTest, EndlessPagingEndsAtThePageCapOrTheDeadline) {
  const std::string files = "/api/v1/repos/acme/widgets/pulls/7/files";
  server_.On("GET", files, JSONReply(FileList(0, 1), {{"X-HasMore", "true"}}));
  auto capped = client_->ListChanges(ctx_, kRef);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message(),
            "listing did not end after 200 pages: GET " + server_.BaseURL() +
                files + "?page=1&limit=100");
  EXPECT_EQ(server_.Requests().size(), 200u);

  // Paced at 100 ms, the deadline comes long before the cap.
  auto slow = NewClientFromConfig(Config{server_.BaseURL(), "t", 600, nullptr});
  ASSERT_TRUE(slow.has_value());
  base::Context ctx =
      base::Context::WithTimeout(ctx_, std::chrono::milliseconds(350));
  auto timed = (*slow)->ListChangedFiles(ctx, "acme", "widgets", 7);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error().Is(base::ErrDeadlineExceeded))
      << timed.error().message();
  (*slow)->Close();
}

// Starting a server and stopping it at once, twenty times over, must neither hang nor crash.
TEST(FakeForgejoTest, StopsRightAfterStarting) {
  for (int i = 0; i < 20; ++i) FakeForgejo().Stop();
}

// Checks the order hasNextPage decides in. Any value of X-HasMore other than true falls through to
// the later headers, except where a case shows a plain false.
TEST(HasNextPageTest, DecisionOrder) {
  struct Case {
    std::map<std::string, std::string> headers;
    int64_t page_len, total_so_far, current_page;
    bool want;
  };
  const std::vector<Case> cases = {
      {{{"x-hasmore", "true"}}, 0, 0, 1, true},
      {{{"x-hasmore", " True\t"}}, 0, 0, 1, true},
      {{{"X-HasMore", "TRUE"}}, 0, 0, 1, true},
      {{{"x-hasmore", "1"}}, 0, 0, 1, true},
      {{{"x-hasmore", " 1"}}, 0, 0, 1, false},
      {{{"x-hasmore", "0"}}, 0, 0, 1, false},
      {{{"x-hasmore", "false"}, {"x-page-count", "2"}}, 0, 0, 1, true},
      {{{"x-page-count", "3"}}, 0, 0, 2, true},
      {{{"x-page-count", "3"}}, 5, 5, 3, false},
      {{{"x-page-count", "0"}}, 0, 0, -1, false},
      {{{"x-page-count", "many"}, {"x-total-count", "10"}}, 5, 5, 1, true},
      // The real server's spelling is not this rule's header.
      {{{"x-pagecount", "3"}}, 5, 5, 1, false},
      {{{"x-total-count", " 250 "}}, 100, 200, 2, true},
      {{{"x-total-count", "250"}}, 50, 250, 3, false},
      {{{"x-total-count", "250"}}, 0, 200, 3, false},
      {{{"x-total-count", "x"}, {"link", "<u>; rel=\"next\""}}, 1, 1, 1, true},
      {{{"link", "<u>; rel=\"last\",<v>; rel=\"prev\""}}, 1, 1, 2, false},
      {{}, 100, 100, 1, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(
        hasNextPage(c.headers, c.page_len, c.total_so_far, c.current_page),
        c.want)
        << "case " << i;
  }
}

// The owner "my org" and the repo "w;dgets" must appear as my%20org and w%3Bdgets. The raw file is
// keyed by "ref:path" in the fake and holds a \xff byte.
TEST_F(ForgejoClientTest, CommentsAndRawFiles) {
  ForgejoPullRequest pr = ForgejoPullRequest::LoadDir(FAKE_FORGEJO_SAMPLE_DIR);
  pr.owner = "my org";
  pr.repo = "w;dgets";
  pr.raw_files["release/1.0:docs/my file.md"] = "# Title\n\xff raw bytes\n";
  server_.ServePullRequest(std::move(pr));
  scm::ReviewRef ref = kRef;
  ref.Owner = "my org";
  ref.Repo = "w;dgets";

  // ListReviewComments reads the conversation comments, then page 1 of the reviews at limit 50.
  // Only the conversation comment comes back.
  auto comments = client_->ListReviewComments(ctx_, ref);
  ASSERT_TRUE(comments.has_value()) << comments.error().message();
  ASSERT_EQ(comments->size(), 1u);
  EXPECT_EQ((*comments)[0].ID, 501);
  EXPECT_EQ((*comments)[0].Author, "acme");
  EXPECT_EQ((*comments)[0].Body,
            "Please keep the rename in its own commit next time.");

  auto raw = client_->GetFileAtRef(ctx_, "my org", "w;dgets", "docs/my file.md",
                                   "release/1.0");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  // The raw bytes come back unchanged, including the non-UTF-8 byte.
  EXPECT_EQ(*raw, "# Title\n\xff raw bytes\n");
  // In the raw file path, the "/" separators are kept and each segment is escaped. The ref goes in
  // the query with its "/" escaped as %2F.
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{
                "GET /api/v1/repos/my%20org/w%3Bdgets/issues/7/comments",
                "GET /api/v1/repos/my%20org/w%3Bdgets/pulls/7/reviews?page=1&"
                "limit=50",
                "GET /api/v1/repos/my%20org/w%3Bdgets/raw/docs/"
                "my%20file.md?ref=release%2F1.0"}));
}

// As GetFileAtRef at a branch, with a 404 as no file and other failures as
// errors.
TEST_F(ForgejoClientTest, ReadFileAtABranch) {
  // The file exists only on release/1.0. On main the fake answers 404, which ReadFile turns into a
  // successful nullopt.
  ForgejoPullRequest pr = ForgejoPullRequest::LoadDir(FAKE_FORGEJO_SAMPLE_DIR);
  pr.raw_files["release/1.0:conf/my settings.toml"] = "a = 1\n";
  server_.ServePullRequest(std::move(pr));
  scm::ReviewRef ref = kRef;
  auto got =
      client_->ReadFile(ctx_, ref, "conf/my settings.toml", "release/1.0");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, std::optional<std::string>("a = 1\n"));
  got = client_->ReadFile(ctx_, ref, "conf/my settings.toml", "main");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, std::nullopt);

  // A 500 is not treated as a missing file. It fails with a typed APIError.
  server_.On("GET", "/api/v1/repos/acme/widgets/raw/x.toml",
             Status(500, R"({"message":"boom"})"));
  got = client_->ReadFile(ctx_, ref, "x.toml", "main");
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().As<scm::APIError>(), nullptr);
  EXPECT_EQ(got.error().As<scm::APIError>()->StatusCode, 500);
}

// A null position leaves the optional empty, a null user leaves an empty username, and a null
// array element becomes a default comment with ID 0. CreatedAt is kept as the server's text.
TEST_F(ForgejoClientTest, CommentFieldsFromTheServer) {
  server_.On("GET", "/api/v1/repos/acme/widgets/issues/7/comments",
             JSONReply(R"([
    {"id": 1, "body": "on a line", "path": "a.go", "position": 3,
     "user": {"login": "l", "username": "u"}, "created_at": "2026-01-02T03:04:05+01:00"},
    {"id": 2, "body": "ghost", "user": null, "position": null},
    null])"));
  auto comments = client_->ListComments(ctx_, "acme", "widgets", 7);
  ASSERT_TRUE(comments.has_value()) << comments.error().message();
  ASSERT_EQ(comments->size(), 3u);
  EXPECT_EQ((*comments)[0].Path, "a.go");
  EXPECT_EQ((*comments)[0].Position, 3);
  EXPECT_EQ((*comments)[0].User.Username, "u");
  EXPECT_EQ((*comments)[0].CreatedAt, "2026-01-02T03:04:05+01:00");
  EXPECT_FALSE((*comments)[1].Position.has_value());
  EXPECT_EQ((*comments)[1].User.Username, "");
  EXPECT_EQ((*comments)[2].ID, 0);
}

TEST(EscapePathSegmentsTest, EscapesEachPiece) {
  // Empty segments are kept, so leading, doubled and trailing slashes survive. "?", "#", ";" and
  // "," are escaped, and "ü" is escaped as its two UTF-8 bytes. An empty path stays empty.
  EXPECT_EQ(escapePathSegments("docs/my file.md"), "docs/my%20file.md");
  EXPECT_EQ(escapePathSegments("/a//b?c/"), "/a//b%3Fc/");
  EXPECT_EQ(escapePathSegments("ü/#;,"), "%C3%BC/%23%3B%2C");
  EXPECT_EQ(escapePathSegments(""), "");
}

// Every case leaves the commit ID empty. The error shows which check fails first: the path, then a
// position (either one is enough), then the commit ID.
TEST_F(ForgejoClientTest, InlineReviewChecksComeFirstInOrder) {
  ServeSample();
  struct Case {
    ForgejoPosition position;
    const char* message;
  };
  std::vector<Case> cases(4);
  cases[0] = {ForgejoPosition{}, "position path is required"};
  cases[1].position.Path = "a.go";
  cases[1].message = "either new_position or old_position is required";
  cases[2].position.Path = "a.go";
  cases[2].position.NewPosition = 3;
  cases[2].message = "commit ID is required";
  cases[3].position.Path = "a.go";
  cases[3].position.OldPosition = 4;
  cases[3].message = "commit ID is required";
  for (const Case& c : cases) {
    auto st = client_->PostInlineReviewComment(ctx_, "acme", "widgets", 7, "",
                                               c.position, "body");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
  }
  // Every failed check stops before the request, so the fake saw nothing.
  EXPECT_TRUE(server_.Requests().empty());
}

// Each call posts a COMMENT review with the fixed body "Automated inline review" and one comment.
// Absent positions are left out, not sent as null, and the keys come in the order path, body,
// new_position, old_position.
TEST_F(ForgejoClientTest, InlineReviewPayload) {
  ServeSample();
  ASSERT_TRUE(client_->PostInlineReviewComment(
      ctx_, "acme", "widgets", 7, "abc123", {"src/a b.go", 42, std::nullopt},
      "**Bug** <here> & \"there\"\n\nline"));
  ASSERT_TRUE(client_->PostInlineReviewComment(ctx_, "acme", "widgets", 7,
                                               "abc123", {"x.go", 5, 4}, "b"));
  ASSERT_TRUE(client_->PostInlineReviewComment(
      ctx_, "acme", "widgets", 7, "abc123", {"x.go", std::nullopt, 4}, "c"));
  auto reviews = server_.PostedReviews();
  ASSERT_EQ(reviews.size(), 3u);
  EXPECT_EQ(
      reviews[0],
      R"({"event":"COMMENT","body":"Automated inline review","commit_id":"abc123",)"
      R"("comments":[{"path":"src/a b.go","body":"**Bug** \u003chere\u003e \u0026 )"
      R"(\"there\"\n\nline","new_position":42}]})");
  EXPECT_EQ(
      reviews[1],
      R"({"event":"COMMENT","body":"Automated inline review","commit_id":"abc123",)"
      R"("comments":[{"path":"x.go","body":"b","new_position":5,"old_position":4}]})");
  EXPECT_EQ(
      reviews[2],
      R"({"event":"COMMENT","body":"Automated inline review","commit_id":"abc123",)"
      R"("comments":[{"path":"x.go","body":"c","old_position":4}]})");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/repos/acme/widgets/pulls/7/reviews");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
}

// The body goes out as {"body": ...} unchanged. It is compared as parsed JSON, so key order and
// escaping are not pinned here.
TEST_F(ForgejoClientTest, SummaryCommentIsSentUnchanged) {
  ServeSample();
  const std::string body = "## Review\n\n- one\n- two `x < y`\n";
  ASSERT_TRUE(client_->PostSummaryComment(ctx_, "acme", "widgets", 7, body));
  auto posted = server_.PostedComments();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(posted[0]), nlohmann::json({{"body", body}}));
  EXPECT_EQ(server_.Requests()[0].target,
            "/api/v1/repos/acme/widgets/issues/7/comments");
  // The server now lists it with the earlier comment.
  auto comments = client_->ListReviewComments(ctx_, kRef);
  ASSERT_TRUE(comments.has_value());
  ASSERT_EQ(comments->size(), 2u);
  EXPECT_EQ((*comments)[1].Body, body);
  EXPECT_EQ((*comments)[1].Author, "review-bot");
}

// A 422 yields "Forgejo POST <full URL> returned 422: " followed by the raw body.
TEST_F(ForgejoClientTest, PostingReportsTheServersAnswer) {
  const std::string reviews = "/api/v1/repos/acme/widgets/pulls/7/reviews";
  server_.On("POST", reviews,
             Status(422, R"({"message":"line outside the diff"})"));
  auto rejected = client_->PostInlineReviewComment(
      ctx_, "acme", "widgets", 7, "abc", {"a.go", 1, std::nullopt}, "x");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(),
            "Forgejo POST " + server_.BaseURL() + reviews +
                R"( returned 422: {"message":"line outside the diff"})");

  // A 200 whose body is not JSON still fails, with a decode error.
  server_.On("POST", reviews, JSONReply("<html>"));
  auto garbled = client_->PostInlineReviewComment(
      ctx_, "acme", "widgets", 7, "abc", {"a.go", 1, std::nullopt}, "x");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(
      garbled.error().message().starts_with("failed to decode response: "))
      << garbled.error().message();
}

TEST(NewClientFromConfigTest, RequiresBaseURLAndToken) {
  // " ///\t" trims down to nothing, so it counts as a missing URL. A whitespace-only token counts
  // as missing too.
  auto no_url = NewClientFromConfig(Config{" ///\t", "t", 0, nullptr});
  ASSERT_FALSE(no_url.has_value());
  EXPECT_EQ(no_url.error().message(), "forgejo base URL is required");
  auto no_token = NewClientFromConfig(Config{"http://h", " \t", 0, nullptr});
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().message(), "forgejo token is required");
  // Surrounding spaces and trailing slashes are dropped, but the "/sub" path is kept. The token is
  // trimmed as well.
  auto ok = NewClientFromConfig(Config{" http://h/sub/// ", " t ", 0, nullptr});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->BaseURL(), "http://h/sub");
  EXPECT_EQ((*ok)->Token(), "t");
  (*ok)->Close();
}

// Once the client is closed, the request fails at the pacer with "rate limiter stopped" and
// nothing reaches the server.
TEST_F(ForgejoClientTest, ClosedClientSendsNothing) {
  ServeSample();
  client_->Close();
  auto review = client_->GetReview(ctx_, kRef);
  ASSERT_FALSE(review.has_value());
  EXPECT_EQ(review.error().message(), "rate limiter stopped");
  EXPECT_TRUE(server_.Requests().empty());
}

// Whether the last reviewed head is still in the history, with answers
// shaped as Forgejo's Compare definition: no commit from the new head back
// to the old one, then every commit's files from the old head to the new one
// (a file changed by two commits comes twice).
TEST_F(ForgejoClientTest, CompareTellsAncestorsFromRewrittenHistory) {
  const std::string kOld = "1111111111111111111111111111111111111111";
  const std::string kNew = "2222222222222222222222222222222222222222";
  // Builds a compare answer: a commit count plus one "modified" entry per listed file, duplicates
  // included.
  auto answer = [](int commits, std::vector<std::string> files) {
    nlohmann::json doc = {{"total_commits", commits},
                          {"commits", nlohmann::json::array()},
                          {"files", nlohmann::json::array()}};
    for (const std::string& f : files) {
      doc["files"].push_back({{"filename", f}, {"status", "modified"}});
    }
    return doc.dump();
  };
  // back is new...old and forward is old...new, the two compare routes Compare asks for in that
  // order.
  const std::string back = FakeForgejo::RepoPath(
      "acme", "widgets", "/compare/" + kNew + "..." + kOld);
  const std::string forward = FakeForgejo::RepoPath(
      "acme", "widgets", "/compare/" + kOld + "..." + kNew);

  // Back has 0 commits, so the old head is an ancestor. Forward lists src/cart.go twice, and Files
  // keeps only its first appearance.
  server_.On("GET", back, JSONReply(answer(0, {})));
  server_.On("GET", forward,
             JSONReply(answer(2, {"src/cart.go", "README.md", "src/cart.go"})));
  auto got = client_->Compare(ctx_, kRef, kOld, kNew);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Ancestor);
  EXPECT_EQ(got->Files, (std::vector<std::string>{"src/cart.go", "README.md"}));
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{"GET " + back, "GET " + forward}));

  // Force push: the old head has a commit the new one does not reach.
  server_.ClearRequests();
  // Back has 1 commit, so the old head is not an ancestor. Compare stops after that single request
  // and never asks for forward.
  server_.On("GET", back, JSONReply(answer(1, {"src/cart.go"})));
  got = client_->Compare(ctx_, kRef, kOld, kNew);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->Ancestor);
  EXPECT_EQ(Targets(), std::vector<std::string>{"GET " + back});

  // A commit the server does not know (pushed away and collected).
  server_.On("GET", back, Status(404, R"({"message":"Not Found"})"));
  got = client_->Compare(ctx_, kRef, kOld, kNew);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("404"), std::string::npos)
      << got.error().message();
}

}  // namespace
}  // namespace forgejo
