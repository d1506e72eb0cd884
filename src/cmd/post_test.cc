#include "cmd/post.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "cmd/test_util.h"
#include "fakes/test_http_server.h"
#include "findings/dedupe.h"
#include "findings/formatting.h"
#include "findings/markers.h"

namespace cmd {
namespace {

// One request as the fake server received it. Tests compare method plus target to check the order
// of calls and parse body as JSON.
struct Request {
  std::string method;
  std::string target;
  std::string body;
};

// A provider server on 127.0.0.1 that records every request and answers
// from handlers the test installs.
class FakeServer {
 public:
  // Stops the server in the destructor body, before any member is destroyed, so no handler thread
  // can still lock mu_ or append to requests_ once they are gone.
  ~FakeServer() { http_.Stop(); }
  using Handler =
      std::function<void(const httplib::Request&, httplib::Response&)>;
  // Recorded before the handler answers, so a test that has its answer also
  // sees the request.
  void Get(const std::string& pattern, Handler h) {
    // Patterns are httplib regular expressions, which lets the GitLab test match any project path
    // with ".+".
    http_.server().Get(pattern, Recording(std::move(h)));
  }
  void Post(const std::string& pattern, Handler h) {
    http_.server().Post(pattern, Recording(std::move(h)));
  }
  // A failed start marks the test as failed through EXPECT_TRUE but does not end it. Tests install
  // every handler before calling this.
  void Start() { EXPECT_TRUE(http_.Start()); }
  std::string URL() const { return http_.URL(); }
  // Returns a copy taken under the lock. The server object outlives several postFindings calls, so
  // tests slice the copy from a running count to see only the newest requests.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // The lock covers only the push, and is released before the handler runs, so a slow handler
  // never blocks recording on other threads.
  Handler Recording(Handler h) {
    return [this, h](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back({req.method, req.target, req.body});
      }
      h(req, res);
    };
  }

  fakes::TestHTTPServer http_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// A validated "high" correctness finding in src/a.go, anchored on `line` with `score`. The default
// of 100 passes the default minimum of 80. The fourth anchor field stays empty, which is why no
// old_position or old_line is expected in posted bodies.
findings::Finding Placed(std::string title, int64_t line, int64_t score = 100) {
  findings::Finding f;
  f.Severity = "high";
  f.Category = "correctness";
  f.Title = std::move(title);
  f.FilePath = "src/a.go";
  f.Description = "desc";
  f.Status = findings::kStatusValidated;
  f.Resolved = findings::ResolvedAnchor{
      "src/a.go", "src/a.go", "src/a.go", std::nullopt, line, "matched", score};
  return f;
}

findings::Finding Unplaced(std::string title, std::string reason) {
  findings::Finding f = Placed(std::move(title), 0);
  f.Resolved->NewLine.reset();
  f.Resolved->Reason = std::move(reason);
  f.Resolved->Score = 0;
  return f;
}

// Self is set, so postFindings never asks the server for the token's user. Comments is left empty,
// so no earlier comment of ours exists. Together these keep every test's request list to posts
// only, or to GitLab's merge request reads. "headsha1" is the head the Forgejo tests expect as
// commit_id.
review::ReviewResult Result(std::vector<findings::Finding> fs) {
  review::ReviewResult r;
  r.Review = std::make_shared<scm::Review>(
      scm::Review{"T", "open", "bob", "feat", "main", "headsha1"});
  r.Findings = std::move(fs);
  // The token's user, as the run found it before the review.
  r.Self = scm::User{1, "bot"};
  return r;
}

// The client comes out of the factory's result by move. Close is called before a test reads the
// recorded requests.
std::unique_ptr<forgejo::Client> ForgejoClient(const std::string& url) {
  forgejo::Config cfg;
  cfg.BaseURL = url;
  cfg.Token = "tok";
  cfg.RequestsPerMinute = 6'000'000;  // keep the pacer out of the test's time
  auto c = forgejo::NewClientFromConfig(cfg);
  EXPECT_TRUE(c);
  return std::move(*c);
}

std::unique_ptr<gitlab::Client> GitLabClient(const std::string& url) {
  gitlab::Config cfg;
  cfg.BaseURL = url;
  cfg.Token = "tok";
  cfg.RequestsPerMinute = 6'000'000;
  auto c = gitlab::NewClientFromConfig(cfg);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Findings from rows of title, severity and confidence, placed on lines 1..
// in row order.
std::vector<findings::Finding> PlacedRows(
    const std::vector<std::array<std::string, 3>>& rows) {
  // Each finding's line is the count before its push plus one, so the third row lands on
  // src/a.go:3. Tests rely on this when they look for "(src/a.go:N)" in the summary.
  std::vector<findings::Finding> fs;
  for (const auto& [title, severity, confidence] : rows) {
    fs.push_back(Placed(title, static_cast<int64_t>(fs.size()) + 1));
    fs.back().Severity = severity;
    fs.back().Confidence = confidence;
  }
  return fs;
}

// A Forgejo that accepts every review and comment of pull request 5.
void AcceptForgejoPosts(FakeServer& server) {
  // Inline comments go to the pull request's reviews endpoint with the default status 200. The
  // summary goes to the issue comments endpoint and gets 201.
  server.Post("/api/v1/repos/o/r/pulls/5/reviews",
              [](const httplib::Request&, httplib::Response& res) {
                res.set_content(R"({"id":1})", "application/json");
              });
  server.Post("/api/v1/repos/o/r/issues/5/comments",
              [](const httplib::Request&, httplib::Response& res) {
                res.status = 201;
                res.set_content(R"({"id":2})", "application/json");
              });
}

// Kind "forgejo", host "h", empty project, owner "o", repo "r", number 5. The last field is the
// address printed in the status line.
scm::ReviewRef ForgejoRef() {
  return scm::ReviewRef{
      "forgejo", "h", "", "o", "r", 5, "https://h/o/r/pulls/5"};
}

TEST(PostFindingsTest, ForgejoSkipsWarnsAndPostsInOrder) {
  FakeServer server;
  server.Post("/api/v1/repos/o/r/pulls/5/reviews",
              [](const httplib::Request& req, httplib::Response& res) {
                // Only the post whose body carries the title "Rejected" is refused with 422, so
                // that single finding exercises the warning path while the others go through.
                if (req.body.find("Rejected") != std::string::npos) {
                  res.status = 422;
                  res.set_content("bad line", "text/plain");
                  return;
                }
                res.set_content(R"({"id":1,"body":"Automated inline review"})",
                                "application/json");
              });
  server.Post("/api/v1/repos/o/r/issues/5/comments",
              [](const httplib::Request&, httplib::Response& res) {
                res.status = 201;
                res.set_content(R"({"id":2,"body":"s"})", "application/json");
              });
  server.Start();
  auto client = ForgejoClient(server.URL());

  findings::Finding invalid = Placed("Invalid one", 9);
  invalid.Status = findings::kStatusInvalid;
  // Of these five findings, two are postable: "Rejected" and "Posted <ok>". Skipped are "No line",
  // "Invalid one" and "Weak" (score 60 < 80), giving the status line's 3. The refused post is
  // counted neither as posted nor as skipped.
  review::ReviewResult r = Result({
      Unplaced("No line", "no anchor match found"),
      Placed("Rejected", 3),
      Placed("Posted <ok>", 42),
      invalid,
      Placed("Weak", 12, 60),
  });
  base::LogCapture log;
  Capture out, err;
  ASSERT_TRUE(postFindings(base::Context::Background(), *client, ForgejoRef(),
                           r, 80, out.file(), err.file()));
  client->Close();

  // A failed inline post becomes a single warning line naming the title, the method, the full URL,
  // the status and the response body. The run still succeeds.
  EXPECT_EQ(err.Text(),
            "warning: failed to post inline comment for \"Rejected\": Forgejo "
            "POST " +
                server.URL() +
                "/api/v1/repos/o/r/pulls/5/reviews returned 422: bad line\n");
  EXPECT_EQ(out.Text(),
            "Posted 1 inline findings, skipped 3 (no line number), and summary "
            "to https://h/o/r/pulls/5\n");
  // One log line counts the findings held back by reason; the next counts earlier findings. Both
  // postable findings count as new because the result carries no comments of ours.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "Held back from inline posting: 1 invalid, 1 below anchor "
                "score 80",
                "Earlier findings: 0 still open, 0 fixed; 0 already posted, "
                "2 new"}));

  std::vector<Request> reqs = server.Requests();
  // Three requests: the refused inline post, the accepted one in the order of the findings, then
  // the summary. No read request appears.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/r/pulls/5/reviews");
  auto posted = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(posted["commit_id"], "headsha1");
  EXPECT_EQ(posted["comments"][0]["path"], "src/a.go");
  EXPECT_EQ(posted["comments"][0]["new_position"], 42);
  EXPECT_FALSE(posted["comments"][0].contains("old_position"));
  // The title as posted: "<" is escaped so it cannot open an HTML tag.
  EXPECT_NE(
      posted["comments"][0]["body"].get<std::string>().find("Posted \\<ok>"),
      std::string::npos);
  EXPECT_EQ(reqs[2].target, "/api/v1/repos/o/r/issues/5/comments");
  // The summary counts every finding of the result, held back or not.
  const std::string summary = nlohmann::json::parse(reqs[2].body)["body"];
  // The summary is built from all five findings of the result, including the unanchored, invalid
  // and weak ones, so its start equals FormatSummary over the whole list.
  EXPECT_TRUE(summary.starts_with(findings::FormatSummary(r.Findings)))
      << summary;
}

TEST(PostFindingsTest, ThresholdsKeepFindingsOutOfInlineCommentsOnly) {
  FakeServer server;
  AcceptForgejoPosts(server);
  server.Start();
  auto client = ForgejoClient(server.URL());

  // Title, severity, confidence.
  const std::vector<std::array<std::string, 3>> rows = {
      {"Alpha", "critical", "high"}, {"Bravo", "high", " Medium"},
      {"Charlie", "medium", "low"},  {"Delta", "low", "HIGH"},
      {"Echo", "nit", "high"},       {"Foxtrot", "high", "pretty sure"},
  };
  std::vector<findings::Finding> fs = PlacedRows(rows);
  const review::ReviewResult r = Result(fs);

  struct Case {
    InlineThresholds thresholds;
    std::vector<std::string> posted;
  };
  // Traced: severity medium drops Delta (low) and Echo (nit). Confidence medium drops Charlie
  // (low) and Foxtrot. High/high keeps only Alpha, since Bravo is medium-confident and Delta
  // low-severity. Nit/low drops only Foxtrot.
  const Case cases[] = {
      {{}, {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"}},
      {{"medium", ""}, {"Alpha", "Bravo", "Charlie", "Foxtrot"}},
      {{"", "medium"}, {"Alpha", "Bravo", "Delta", "Echo"}},
      {{"high", "high"}, {"Alpha"}},
      // A confidence that is none of the words meets no confidence threshold.
      {{"nit", "low"}, {"Alpha", "Bravo", "Charlie", "Delta", "Echo"}},
  };
  // The same server serves every case, so each case looks only at the requests past this count.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thresholds.MinSeverity + "/" + c.thresholds.MinConfidence);
    base::LogCapture log;
    Capture out, err;
    ASSERT_TRUE(postFindings(base::Context::Background(), *client, ForgejoRef(),
                             r, 80, out.file(), err.file(), c.thresholds));
    std::vector<Request> reqs = server.Requests();
    std::vector<Request> mine(reqs.begin() + seen, reqs.end());
    seen = reqs.size();
    // One inline post per finding that passes, plus exactly one summary as the last request.
    ASSERT_EQ(mine.size(), c.posted.size() + 1);

    std::vector<std::string> posted;
    // Every request but the last is an inline post. The titles are distinct words and none
    // contains another, so each body matches exactly one title.
    for (size_t i = 0; i + 1 < mine.size(); ++i) {
      const std::string body =
          nlohmann::json::parse(mine[i].body)["comments"][0]["body"]
              .get<std::string>();
      for (const auto& row : rows) {
        if (body.find(row[0]) != std::string::npos) {
          posted.push_back(row[0]);
        }
      }
    }
    EXPECT_EQ(posted, c.posted);

    // Every finding still counts in the summary; the held ones are listed.
    const std::string summary = nlohmann::json::parse(mine.back().body)["body"];
    const std::string counted = findings::FormatSummary(r.Findings);
    ASSERT_TRUE(summary.starts_with(counted)) << summary;
    // Every finding here is validated and anchored with score 100, so all that is held is held by
    // the thresholds alone.
    const size_t held = rows.size() - c.posted.size();
    for (const auto& row : rows) {
      const bool listed =
          summary.find("): " + row[0] + "\n") != std::string::npos;
      const bool was_posted =
          std::find(c.posted.begin(), c.posted.end(), row[0]) != c.posted.end();
      EXPECT_EQ(listed, !was_posted) << row[0];
    }
    EXPECT_EQ(summary.find("Below the Inline Thresholds") != std::string::npos,
              held > 0);
    // Findings held by the thresholds add to the "skipped (no line number)" count of the status
    // line.
    EXPECT_EQ(out.Text(), fmt::format("Posted {} inline findings, skipped {} "
                                      "(no line number), and summary to "
                                      "https://h/o/r/pulls/5\n",
                                      c.posted.size(), held));
    // Setting any threshold adds one log line. Every thresholded case here holds at least one
    // finding back.
    EXPECT_EQ(log.Lines().size(), c.thresholds.MinSeverity.empty() &&
                                          c.thresholds.MinConfidence.empty()
                                      ? 2u
                                      : 3u);
  }

  // The listing as the change shows it.
  base::LogCapture log;
  Capture out, err;
  ASSERT_TRUE(postFindings(base::Context::Background(), *client, ForgejoRef(),
                           Result({fs[0], fs[2]}), 80, out.file(), err.file(),
                           {"high", ""}));
  const std::string summary =
      nlohmann::json::parse(server.Requests().back().body)["body"];
  EXPECT_NE(
      summary.find(
          "\n### Below the Inline Thresholds\n\n"
          "Not posted inline (inline comments need severity at least high):\n\n"
          "- Medium (src/a.go:3): Charlie\n\n### Since the Last Review\n"),
      std::string::npos)
      << summary;
  EXPECT_EQ(log.Lines()[1],
            "Held back from inline posting: 1 below the inline thresholds "
            "(severity at least high)");
  client->Close();
}

// The budget takes the most severe, then the most confident findings, the
// earlier among equals; what it holds back is listed in the summary. Our
// comments from an earlier run are not posted again and do not count.
TEST(PostFindingsTest, TheInlineBudgetPostsTheMostSevereAndConfidentFirst) {
  FakeServer server;
  AcceptForgejoPosts(server);
  server.Start();
  auto client = ForgejoClient(server.URL());

  // Title, severity, confidence. Ranked:
  // Delta, Bravo, Charlie, Echo (same as Charlie, later), Golf, Alpha,
  // Foxtrot.
  const std::vector<std::array<std::string, 3>> rows = {
      {"Alpha", "medium", "high"},   {"Bravo", "critical", "low"},
      {"Charlie", "high", "Medium"}, {"Delta", "critical", "medium"},
      {"Echo", "high", "medium"},    {"Foxtrot", "medium", "pretty sure"},
      {"Golf", "high", "low"},
  };
  std::vector<findings::Finding> fs = PlacedRows(rows);
  // Bravo was posted by an earlier run.
  review::ReviewResult earlier = Result(fs);
  // The marker carries Bravo's fingerprint. The author ID 1 equals the result's Self, which makes
  // this comment ours, so postFindings treats Bravo as posted before and leaves it out of both the
  // budget and the new posts.
  scm::Comment mine{9,
                    "### Critical: Bravo\n\n" +
                        findings::FindingMarker(findings::Fingerprint(fs[1])),
                    "bot"};
  mine.AuthorID = 1;
  mine.Inline = true;
  mine.Path = "src/a.go";
  earlier.Comments = {mine};

  struct Case {
    std::optional<size_t> budget;
    bool bravoPostedBefore;
    std::vector<std::string> posted;  // in the order of the findings
  };
  const std::vector<std::string> all = {"Alpha", "Bravo",   "Charlie", "Delta",
                                        "Echo",  "Foxtrot", "Golf"};
  // Budgets of 7 or 9 are at least the seven findings and hold nothing. Budget 0 posts none. With
  // Bravo already posted, six findings compete: budget 4 takes Delta, Charlie, Echo and Golf, and
  // drops Alpha and Foxtrot.
  const Case cases[] = {
      {std::nullopt, false, all},
      {9, false, all},
      {7, false, all},
      {3, false, {"Bravo", "Charlie", "Delta"}},
      {1, false, {"Delta"}},
      {0, false, {}},
      // Six new findings for a budget of four.
      {4, true, {"Charlie", "Delta", "Echo", "Golf"}},
      {6, true, {"Alpha", "Charlie", "Delta", "Echo", "Foxtrot", "Golf"}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.budget ? std::to_string(*c.budget) : "none")
                 << (c.bravoPostedBefore ? ", Bravo posted before" : ""));
    // The conditional yields a temporary ReviewResult that lives as long as `r`, for this loop
    // iteration.
    const review::ReviewResult& r = c.bravoPostedBefore ? earlier : Result(fs);
    base::LogCapture log;
    Capture out, err;
    ASSERT_TRUE(postFindings(base::Context::Background(), *client, ForgejoRef(),
                             r, 80, out.file(), err.file(), {}, c.budget));
    std::vector<Request> reqs = server.Requests();
    std::vector<Request> sent(reqs.begin() + static_cast<ptrdiff_t>(seen),
                              reqs.end());
    seen = reqs.size();
    ASSERT_EQ(sent.size(), c.posted.size() + 1);
    std::vector<std::string> posted;
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
      const std::string body =
          nlohmann::json::parse(sent[i].body)["comments"][0]["body"];
      for (const std::string& title : all) {
        if (body.find(title) != std::string::npos) posted.push_back(title);
      }
    }
    EXPECT_EQ(posted, c.posted);

    // Bravo posted earlier is neither fresh nor held. With budget 4 it leaves 6 fresh findings, 4
    // posted and 2 held.
    const size_t fresh = all.size() - (c.bravoPostedBefore ? 1 : 0);
    const size_t held = fresh - c.posted.size();
    const std::string summary = nlohmann::json::parse(sent.back().body)["body"];
    // The summary's counts cover all seven findings even when one was posted in an earlier run.
    ASSERT_TRUE(summary.starts_with(findings::FormatSummary(fs))) << summary;
    std::string list;
    // Expected held list in row order, skipping posted findings and Bravo when it was posted
    // before. With budget 1, that gives six lines starting "- Medium (src/a.go:1): Alpha".
    for (size_t i = 0; i < rows.size(); ++i) {
      const bool wasPosted = std::find(c.posted.begin(), c.posted.end(),
                                       rows[i][0]) != c.posted.end();
      if (wasPosted || (c.bravoPostedBefore && rows[i][0] == "Bravo")) continue;
      list += fmt::format("- {} (src/a.go:{}): {}\n",
                          findings::titleCase(rows[i][1]), i + 1, rows[i][0]);
    }
    // Singular or plural follows `held`. value_or(0) only fills the text when there is no budget,
    // and then nothing is held and the section must be absent.
    const std::string section = fmt::format(
        "\n### Over the Inline Comment Budget\n\n{} {} over the inline "
        "comment budget of {} {} only here:\n\n{}\n### Since the Last "
        "Review\n",
        held, held == 1 ? "finding" : "findings", c.budget.value_or(0),
        held == 1 ? "appears" : "appear", list);
    EXPECT_EQ(summary.find(section) != std::string::npos, held > 0) << summary;
    EXPECT_EQ(
        summary.find("Over the Inline Comment Budget") != std::string::npos,
        held > 0);
    // Held findings count as skipped; the budget's line shows only when it
    // holds any back.
    EXPECT_EQ(out.Text(), fmt::format("Posted {} inline findings, skipped {} "
                                      "(no line number), and summary to "
                                      "https://h/o/r/pulls/5\n",
                                      c.posted.size(), held));
    const std::vector<std::string> lines = log.Lines();
    if (held == 0) {
      EXPECT_EQ(lines.size(), 2u);
    } else {
      ASSERT_EQ(lines.size(), 3u);
      // The extra log line gives the held count and the budget. It is reached only when a budget
      // exists, so dereferencing it is sound here.
      EXPECT_EQ(lines[2], fmt::format("Held back from inline posting: {} over "
                                      "the inline comment budget of {}",
                                      held, *c.budget));
    }
  }
  client->Close();
}

// Comments go on the version that was reviewed, whatever was pushed since:
// one read of the merge request says whether it moved, none per comment.
TEST(PostFindingsTest, GitLabCommentsGoOnTheReviewedVersion) {
  // The merge request fixture's head differs from "reviewedhead". That difference makes
  // postFindings report that the merge request moved on.
  std::ifstream f(ORVIK_SOURCE_DIR
                  "/src/cmd/testdata/gitlab_merge_request.json");
  std::stringstream mr;
  mr << f.rdbuf();
  FakeServer server;
  // The project path "group/proj" reaches the server with its slash percent-encoded as a single
  // path segment.
  const std::string base = "/api/v4/projects/group%2Fproj/merge_requests/133";
  server.Get(R"(/api/v4/projects/.+/merge_requests/133)",
             [&](const httplib::Request&, httplib::Response& res) {
               res.set_content(mr.str(), "application/json");
             });
  server.Post(R"(/api/v4/projects/.+/merge_requests/133/discussions)",
              [](const httplib::Request&, httplib::Response& res) {
                res.status = 201;
                res.set_content(R"({"id":"d1","notes":[]})",
                                "application/json");
              });
  server.Post(R"(/api/v4/projects/.+/merge_requests/133/notes)",
              [](const httplib::Request&, httplib::Response& res) {
                res.status = 201;
                res.set_content(R"({"id":3,"body":"s"})", "application/json");
              });
  server.Start();
  auto client = GitLabClient(server.URL());
  scm::ReviewRef ref{"gitlab",
                     "h",
                     "group/proj",
                     "",
                     "",
                     133,
                     "https://h/group/proj/-/merge_requests/133"};

  base::LogCapture log;
  Capture out, err;
  review::ReviewResult result = Result({Placed("One", 10)});
  // These SHAs come from the review result, not from the fixture, and must appear unchanged in the
  // posted position.
  result.Review->HeadSHA = "reviewedhead";
  result.Review->BaseSHA = "reviewedbase";
  result.Review->StartSHA = "reviewedstart";
  base::Status st = postFindings(base::Context::Background(), *client, ref,
                                 result, 80, out.file(), err.file());
  ASSERT_TRUE(st) << st.error().message();
  client->Close();
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(out.Text(),
            "Posted 1 inline findings, skipped 0 (no line number), and summary "
            "to https://h/group/proj/-/merge_requests/133\n");

  std::vector<Request> reqs = server.Requests();
  std::vector<std::string> seen;
  for (const Request& q : reqs) seen.push_back(q.method + " " + q.target);
  // One read of the merge request before the inline discussion and one before the summary note.
  // There is no read per comment, and the posts keep the result's order.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET " + base, "POST " + base + "/discussions",
                      "GET " + base, "POST " + base + "/notes"}));
  auto pos = nlohmann::json::parse(reqs[1].body)["position"];
  EXPECT_EQ(pos["position_type"], "text");
  EXPECT_EQ(pos["base_sha"], "reviewedbase");
  EXPECT_EQ(pos["start_sha"], "reviewedstart");
  EXPECT_EQ(pos["head_sha"], "reviewedhead");
  // Reported once in the log even though the merge request is read twice.
  const std::string moved =
      "The merge request moved on since the review (head reviewedhead is now "
      "e82eb4a098e32c796079ca3915e07487fc4db24c); comments go on the reviewed "
      "version";
  size_t said = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find(moved) != std::string::npos) ++said;
  }
  EXPECT_EQ(said, 1u);
  // The position uses the new-side path and line only, because the anchor has no old line.
  EXPECT_EQ(pos["new_path"], "src/a.go");
  EXPECT_EQ(pos["new_line"], 10);
  EXPECT_FALSE(pos.contains("old_line"));
}

TEST(PostFindingsTest, SummaryFailureEndsWithoutStatusLine) {
  FakeServer server;
  // Both endpoints fail with 500, so every inline post warns and the summary fails too.
  server.Post("/api/v1/repos/o/r/pulls/5/reviews",
              [](const httplib::Request&, httplib::Response& res) {
                res.status = 500;
                res.set_content("down", "text/plain");
              });
  server.Post("/api/v1/repos/o/r/issues/5/comments",
              [](const httplib::Request&, httplib::Response& res) {
                res.status = 500;
                res.set_content("still down", "text/plain");
              });
  server.Start();
  auto client = ForgejoClient(server.URL());
  base::LogCapture log;
  Capture out, err;
  // Every inline post fails; the summary is still attempted.
  base::Status st = postFindings(
      base::Context::Background(), *client, ForgejoRef(),
      Result({Placed("A", 1), Placed("B", 2)}), 80, out.file(), err.file());
  client->Close();
  // A failed summary fails the whole call with the prefixed provider error, and no status line is
  // written.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "post summary: Forgejo POST " + server.URL() +
                "/api/v1/repos/o/r/issues/5/comments returned 500: still down");
  EXPECT_EQ(out.Text(), "");
  // Two inline attempts plus one summary attempt: with these responses no request is repeated.
  EXPECT_EQ(server.Requests().size(), 3u);
}

// No reviews handler is installed because a result without findings sends nothing but the summary.
TEST(PostFindingsTest, EmptyResultPostsOnlySummary) {
  FakeServer server;
  server.Post("/api/v1/repos/o/r/issues/5/comments",
              [](const httplib::Request&, httplib::Response& res) {
                res.status = 201;
                res.set_content(R"({"id":2})", "application/json");
              });
  server.Start();
  auto client = ForgejoClient(server.URL());
  base::LogCapture log;
  Capture out, err;
  ASSERT_TRUE(postFindings(base::Context::Background(), *client, ForgejoRef(),
                           Result({}), 80, out.file(), err.file()));
  client->Close();
  EXPECT_EQ(out.Text(),
            "Posted 0 inline findings, skipped 0 (no line number), and summary "
            "to https://h/o/r/pulls/5\n");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A client of neither concrete kind. Each listing method fails, so the test cannot depend on data
// from it.
class OtherClient : public scm::Client {
 public:
  void Close() override {}
  base::Result<std::shared_ptr<scm::Review>> GetReview(
      const base::Context&, scm::ReviewRef) override {
    return base::Fail("unused");
  }
  base::Result<std::vector<scm::Change>> ListChanges(
      const base::Context&, const scm::ReviewRef&) override {
    return base::Fail("unused");
  }
  base::Result<std::vector<scm::Comment>> ListReviewComments(
      const base::Context&, const scm::ReviewRef&) override {
    return base::Fail("unused");
  }
};

// Dispatch fails for both the inline comment and the summary with the same reason, which names the
// type with a leading "*". The inline failure is only a warning on err, while the summary failure
// is the returned error.
TEST(PostFindingsTest, OtherClientKindIsRefusedByName) {
  OtherClient client;
  base::LogCapture log;
  Capture out, err;
  base::Status st =
      postFindings(base::Context::Background(), client, ForgejoRef(),
                   Result({Placed("A", 1)}), 80, out.file(), err.file());
  ASSERT_FALSE(st);
  const std::string why =
      "unsupported SCM client type for posting: *cmd::(anonymous "
      "namespace)::OtherClient";
  EXPECT_EQ(st.error().message(), "post summary: " + why);
  EXPECT_EQ(err.Text(),
            "warning: failed to post inline comment for \"A\": " + why + "\n");
}

// Without a resolved anchor both helpers fail before any request. That is also why ForgejoRef and
// a default Review can be passed to the GitLab helper too.
TEST(PostInlineTest, NeedsResolvedAnchor) {
  FakeServer server;
  server.Start();
  auto fj = ForgejoClient(server.URL());
  auto gl = GitLabClient(server.URL());
  findings::Finding f = Placed("A", 1);
  f.Resolved.reset();
  scm::Review review;
  EXPECT_EQ(postForgejoInline(base::Context::Background(), *fj, ForgejoRef(),
                              review, f, "b")
                .error()
                .message(),
            "no resolved anchor");
  EXPECT_EQ(postGitLabInline(base::Context::Background(), *gl, ForgejoRef(),
                             review, f, "b")
                .error()
                .message(),
            "no resolved anchor");
  fj->Close();
  gl->Close();
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace cmd
