// Whole reviews through the built binary, as CI runs it: a TOML file and
// environment variables, a fake GitLab or Forgejo server on 127.0.0.1, the
// scripted fake agent as the Pi program (and once the real Pi agent with our
// extension and the scripted model server). Every request the server saw is
// checked: path, headers, body, order and count. The harness shortens the
// binary's pause between requests to 10 ms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_forgejo.h"
#include "fake_gitlab.h"
#include "fakes/fake_model.h"
#include "findings/dedupe.h"
#include "findings/markers.h"
#include "harness.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

const std::string kToken = "e2e-secret-token";
const std::string kTestData = ORVIK_E2E_TESTDATA;

// ---------------------------------------------------------------------------
// The agent's side: findings and the event lines that report them.

json Finding(const std::string& severity, const std::string& category,
             const std::string& path, const std::string& title,
             const std::string& description, const std::string& impact,
             const std::string& fix, const std::string& nearText,
             const std::string& confidence) {
  return {{"severity", severity},       {"category", category},
          {"file_path", path},          {"title", title},
          {"description", description}, {"impact", impact},
          {"suggested_fix", fix},       {"anchor", {{"near_text", nearText}}},
          {"confidence", confidence}};
}

json PhaseArgs(const std::string& phase, const std::vector<json>& findings) {
  return {{"phase", phase}, {"findings", findings}};
}

// The two shapes in which the real agent announces one tool call.
std::string ToolcallEnd(const std::string& id, const json& args) {
  return json{{"type", "message_update"},
              {"assistantMessageEvent",
               {{"type", "toolcall_end"},
                {"toolCall",
                 {{"type", "toolCall"},
                  {"id", id},
                  {"name", "pr_report_phase_result"},
                  {"arguments", args}}}}}}
      .dump();
}
std::string ExecutionStart(const std::string& id, const json& args) {
  return json{{"type", "tool_execution_start"},
              {"toolCallId", id},
              {"toolName", "pr_report_phase_result"},
              {"args", args}}
      .dump();
}

const char kAgentEnd[] = R"({"type":"agent_end","messages":[]})";

// A script for the fake agent: one block of lines per prompt, in order.
std::string Script(const std::vector<std::vector<std::string>>& turns) {
  std::string out;
  for (const auto& turn : turns) {
    out += "@prompt\n";
    for (const std::string& line : turn) out += line + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// The Forgejo pull request of testdata/forgejo and what the agent says about
// it.

const json kNegativeQty = Finding(
    "high", "correctness", "src/cart.go",
    "Negative quantity aborts the whole total",
    "A single item with a negative quantity makes Total return -1 for the "
    "whole cart.",
    "Checkout shows a negative total and rejects valid carts.",
    "Reject negative quantities when items are added instead of inside "
    "Total.",
    "return -1", "high");
// "High" is not a severity: validation marks it invalid.
const json kOverflow = Finding(
    "High", "correctness", "src/cart.go", "Quantity may overflow the sum",
    "Price times quantity is summed in an int.", "Large carts wrap around.",
    "Use a wider type.", "it.Price * it.Qty", "low");
const json kUnquotedRm = [] {
  json f = Finding(
      "medium", "security", "deploy/run.sh", "Unquoted variable in rm -rf",
      "An empty BUILD_DIR turns the command into a removal of the root.",
      "A misconfigured deploy can delete the host's files.",
      "Quote the variable and stop when it is empty.", "rm -rf $BUILD_DIR/",
      "high");
  f["evidence"] = {{"verified_files", {"deploy/run.sh"}},
                   {"notes", {"BUILD_DIR comes from the CI environment"}}};
  return f;
}();
const json kNoTest = Finding(
    "low", "testing", "src/cart.go", "No test covers negative quantities",
    "The new branch for negative quantities is never exercised.",
    "A regression would go unnoticed.", "Add a table case with Qty -1.",
    "if it.Qty < 0", "medium");

// Overview; src/cart.go (both event shapes of one call, as the real agent
// prints them); deploy/run.sh; docs/notes.md, whose turn ends without a
// report; the cross-file step, which repeats the first finding.
std::string ForgejoAgentScript() {
  json cart = PhaseArgs("file_analysis", {kNegativeQty, kOverflow});
  return Script({
      {R"({"type":"agent_start"})", kAgentEnd},
      {ToolcallEnd("call_1", cart), ExecutionStart("call_1", cart),
       R"({"type":"tool_execution_end","toolCallId":"call_1"})", kAgentEnd},
      {ExecutionStart("call_2", PhaseArgs("file_analysis", {kUnquotedRm})),
       kAgentEnd},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Looks fine."}})",
       kAgentEnd},
      {ExecutionStart(
           "call_3", PhaseArgs("cross_file_analysis", {kNoTest, kNegativeQty})),
       kAgentEnd},
  });
}

const char kForgejoHeadSHA[] = "c0ffee0000000000000000000000000000000012";

// ---------------------------------------------------------------------------
// One run of the binary in a scratch directory of its own.

class ReviewRun {
 public:
  ReviewRun() { dir_.MakeDir("agent"); }

  // Writes the TOML file; the token comes from the environment.
  // `extra` is appended to the file (further tables).
  void Configure(const std::string& provider, const std::string& baseURL,
                 const std::string& piBinary = FAKE_AGENT_PATH,
                 const std::string& extra = "") {
    config_ = dir_.WriteFile(
        "orvik.toml",
        "log_level = \"debug\"\n\n[scm]\nprovider = \"" + provider +
            "\"\nbase_url = \"" + baseURL + "\"\n\n[pi]\nbinary = \"" +
            piBinary + "\"\ncoding_agent_dir = \"" + dir_.path() +
            "/agent\"\n" + "pass_env = [\"FAKE_AGENT_LOG\"]\n" + extra);
  }
  // Configures the run to drive the real Pi agent (its launcher in agent/)
  // against the scripted model at `modelURL`, with the repository's
  // extension in the run's own agent folder.
  base::Result<fakes::AgentFolder> UseRealAgent(const std::string& provider,
                                                const std::string& baseURL,
                                                const std::string& modelURL) {
    fakes::AgentFolder folder;
    folder.dir = dir_.path() + "/agent";
    folder.base_url = modelURL;
    folder.extension_source =
        std::string(ORVIK_SOURCE_DIR) + "/extensions/pr-review.ts";
    folder.settings = {{"retry", {{"enabled", false}}}};
    ORVIK_TRY(fakes::WriteAgentFolder(folder));
    Configure(provider, baseURL, std::string(ORVIK_SOURCE_DIR) + "/agent/pi");
    Env("HOME=" + dir_.MakeDir("home"));
    Env("PI_OFFLINE=1");
    Env("PI_LLM_PROVIDER=" + folder.provider);
    Env("PI_LLM_MODEL=" + folder.model);
    return folder;
  }
  void AgentScript(const std::string& script) {
    dir_.WriteFile("agent/fake-agent.script", script);
  }
  // Adds or replaces one "NAME=value" entry of the environment.
  void Env(const std::string& entry) { extraEnv_.push_back(entry); }

  Outcome Exec(std::vector<std::string> args) {
    Invocation inv;
    inv.args = {"--config", config_};
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    inv.env = BaseEnv();
    inv.env.push_back("SCM_TOKEN=" + kToken);
    inv.env.push_back("FAKE_AGENT_LOG=" + dir_.path() + "/prompts.log");
    for (const std::string& entry : extraEnv_) {
      std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(inv.env,
                    [&](const std::string& e) { return e.starts_with(name); });
      inv.env.push_back(entry);
    }
    inv.cwd = dir_.path();
    inv.timeout = std::chrono::seconds(60);
    Outcome out = RunBinary(AgentBinary(), inv);
    EXPECT_FALSE(out.timed_out);
    // The token reaches the server and nowhere else.
    EXPECT_THAT(out.out + out.err, ::testing::Not(HasSubstr(kToken)));
    return out;
  }

  // The prompts the fake agent read, in order.
  std::vector<json> Prompts() const {
    std::vector<json> out;
    std::istringstream in(dir_.ReadFile("prompts.log"));
    for (std::string line; std::getline(in, line);) {
      out.push_back(json::parse(line));
    }
    return out;
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string config_;
  std::vector<std::string> extraEnv_;
};

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Method and target of every request, in order.
template <typename Request>
std::vector<std::string> Targets(const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const Request& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

// Every request carries the token and asks for JSON; only requests with a
// body declare its type.
template <typename Request>
void ExpectHeaders(const std::vector<Request>& requests,
                   const std::string& authHeader, const std::string& auth) {
  for (const Request& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.Header(authHeader), auth);
    EXPECT_EQ(r.Header("Accept"), "application/json");
    if (r.body.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), "");
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }
}

// The pull request, the repository's settings file on its target branch
// (none here), then the rest of the change. With --post, the token's user is
// asked once the settings are known.
std::vector<std::string> ForgejoReads(bool post = false) {
  std::vector<std::string> out = {
      "GET /api/v1/repos/acme/shop/pulls/12",
      "GET /api/v1/repos/acme/shop/raw/.orvik-review.toml?ref=main"};
  if (post) out.push_back("GET /api/v1/user");
  for (const char* read :
       {"GET /api/v1/repos/acme/shop/pulls/12/files?page=1&limit=100",
        "GET /api/v1/repos/acme/shop/pulls/12.diff",
        "GET /api/v1/repos/acme/shop/issues/12/comments",
        "GET /api/v1/repos/acme/shop/pulls/12/reviews?page=1&limit=50"}) {
    out.push_back(read);
  }
  return out;
}

std::vector<std::string> ForgejoPostReads() { return ForgejoReads(true); }

class ForgejoReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.RequireToken(kToken);
    server_.ServePullRequest(
        fakes::ForgejoPullRequest::LoadDir(kTestData + "/forgejo"));
    run_.Configure("forgejo", server_.BaseURL());
    run_.AgentScript(ForgejoAgentScript());
    url_ = "http://127.0.0.1:" + std::to_string(server_.port()) +
           "/acme/shop/pulls/12";
  }

  fakes::FakeForgejo server_;
  ReviewRun run_;
  std::string url_;
};

TEST_F(ForgejoReviewTest, DryRunPrintsTheReportAndKeepsGoingPastAFailedFile) {
  Outcome out = run_.Exec({"--pr", url_});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "=== Review: Count item quantities in the cart total ===\n"
            "Source: feature/qty \u2192 main\n"
            "\n"
            "Findings (4):\n"
            "  [HIGH] Negative quantity aborts the whole total "
            "(confidence=high, line=8, src/cart.go)\n"
            "  [HIGH] Quantity may overflow the sum (confidence=low, line=6, "
            "src/cart.go)\n"
            "  [MEDIUM] Unquoted variable in rm -rf (confidence=high, line=3, "
            "deploy/run.sh)\n"
            "  [LOW] No test covers negative quantities (confidence=medium, "
            "line=7, src/cart.go)\n"
            "\n"
            "File errors (1):\n"
            "  docs/notes.md: wait for result: agent ended without reporting "
            "phase result through pr_report_phase_result\n");
  // Apart from the progress lines only the titles of the repeat.
  EXPECT_THAT(
      out.PlainErrLines(),
      ElementsAre("        #4: \"Negative quantity aborts the whole total\"",
                  "        #0: \"Negative quantity aborts the whole total\""))
      << out.err;

  // The review's progress, stage by stage, between the front end's lines.
  std::vector<std::string> log = out.LogMessages();
  auto from = std::find(log.begin(), log.end(), "Starting review...");
  ASSERT_NE(from, log.end()) << out.err;
  EXPECT_EQ(
      Lines({from + 1, log.end()}),
      Lines({
          "[1/6] Bootstrapping: fetching MR metadata, diffs, and comments...",
          "[1/6] Bootstrap complete: \"Count item quantities in the cart "
          "total\" by bob, 3 changed files, 1 existing comments",
          "[2/6] Parsing diffs...",
          "[2/6] Diff parsing complete: 3 file diffs, 3 files in line map",
          "[3/6] Starting LLM analysis...",
          "  Starting Pi subprocess...",
          "  Pi subprocess started",
          "  Sending MR overview to LLM...",
          "  MR overview sent",
          "  Analyzing file 1/3: src/cart.go",
          "  Found 2 findings in src/cart.go",
          "  Analyzing file 2/3: deploy/run.sh",
          "  Found 1 findings in deploy/run.sh",
          "  Analyzing file 3/3: docs/notes.md",
          "  Error analyzing docs/notes.md: wait for result: agent ended "
          "without reporting phase result through pr_report_phase_result",
          "  Running cross-file analysis...",
          "  Cross-file analysis complete: 2 findings",
          "[3/6] LLM analysis complete: 3 per-file findings, 2 cross-file "
          "findings, 1 errors",
          "[4/6] Validating findings...",
          "[4/6] Validation complete: 4 valid findings",
          "[5/6] Resolving anchors...",
          "[5/6] Anchor resolution complete: 5 anchored findings",
          "[6/6] Deduplicating findings...",
          "  [dedup] Exact match:",
          "[6/6] Deduplication complete: 4 final findings",
          "Review completed: 4 findings, 1 file errors",
      }))
      << out.err;

  // Four reads, nothing written.
  std::vector<fakes::ForgejoRequest> requests = server_.Requests();
  EXPECT_EQ(Targets(requests), ForgejoReads());
  ExpectHeaders(requests, "Authorization", "token " + kToken);

  // The agent saw the overview, the three files with a diff in the order of
  // the file list, and the cross-file instruction.
  std::vector<json> prompts = run_.Prompts();
  ASSERT_EQ(prompts.size(), 5u);
  EXPECT_THAT(prompts[0]["message"].get<std::string>(),
              StartsWith("You are reviewing pull/merge request #12 (MR !12)."));
  EXPECT_THAT(prompts[1]["message"].get<std::string>(),
              HasSubstr("\nFile: src/cart.go\n"));
  EXPECT_THAT(prompts[2]["message"].get<std::string>(),
              HasSubstr("\n- Variables are quoted\n"));
  EXPECT_THAT(prompts[3]["message"].get<std::string>(),
              HasSubstr("rename to docs/notes.md"));
  EXPECT_THAT(prompts[4]["message"].get<std::string>(),
              StartsWith("Perform cross-file impact analysis."));
}

TEST_F(ForgejoReviewTest, DryRunWritesTheWholeResultAsJSON) {
  Outcome out = run_.Exec({"--pr", url_, "--output", "result.json"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "");
  const std::string expected = kTestData + "/forgejo_result.json";
  // Set to rewrite the expected file after a deliberate change; review the
  // difference before committing it.
  if (std::getenv("ORVIK_E2E_REGENERATE") != nullptr) {
    std::ofstream(expected) << run_.dir().ReadFile("result.json");
  }
  EXPECT_EQ(run_.dir().ReadFile("result.json"), fakes::ReadFileOrDie(expected));
  EXPECT_EQ(Targets(server_.Requests()), ForgejoReads());
}

// A file the list names but the raw diff lacks is a file error of its own;
// the other files are reviewed as before.
TEST_F(ForgejoReviewTest, AListedFileWithoutADiffIsAFileError) {
  fakes::ForgejoPullRequest pr =
      fakes::ForgejoPullRequest::LoadDir(kTestData + "/forgejo");
  json files = json::parse(pr.files_json);
  files.push_back({{"filename", "src/evil b/payload.py"}, {"status", "added"}});
  pr.files_json = files.dump();
  server_.ServePullRequest(std::move(pr));

  Outcome out = run_.Exec({"--pr", url_, "--output", "result.json"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  json result = json::parse(run_.dir().ReadFile("result.json"));
  EXPECT_EQ(result["FileErrors"],
            json::array({"docs/notes.md: wait for result: agent ended without "
                         "reporting phase result through "
                         "pr_report_phase_result",
                         "src/evil b/payload.py: no section for this file in "
                         "the pull request's diff"}));
  EXPECT_EQ(result["Findings"].size(), 4u);
}

// The inline comment and summary texts the posting produces for the
// findings above.
std::string InlineText(const json& f, const std::string& severity) {
  return "### " + severity + ": " + f["title"].get<std::string>() +
         "\n\n**Issue:** " + f["description"].get<std::string>() +
         "\n\n**Why it matters:** " + f["impact"].get<std::string>() +
         "\n\n**Suggested fix:** " + f["suggested_fix"].get<std::string>() +
         "\n";
}

// The finding as the run sees it, for its fingerprint.
findings::Finding AsFinding(const json& f, const std::string& path) {
  findings::Finding out;
  out.Severity = f["severity"].get<std::string>();
  out.Category = f["category"].get<std::string>();
  out.FilePath = path;
  out.Title = f["title"].get<std::string>();
  out.Anchor.NearText = f["anchor"]["near_text"].get<std::string>();
  return out;
}

std::string FingerprintOf(const json& f) {
  return findings::Fingerprint(AsFinding(f, f["file_path"].get<std::string>()));
}

// What the inline comment of `f` says, its marker last.
std::string InlineBody(const json& f, const std::string& severity) {
  return InlineText(f, severity) + "\n" +
         findings::FindingMarker(FingerprintOf(f));
}

std::string Summary(int high, int medium, int low,
                    const std::vector<std::string>& themes) {
  std::string s =
      "## Code Review Summary\n\n"
      "Reviewed this merge request and posted detailed findings as inline "
      "discussions.\n\n"
      "### Recommendation\n\n"
      "Address comments before merge.\n\n"
      "### Severity Counts\n\n"
      "| Severity | Count |\n"
      "|---|---:|\n"
      "| Critical | 0 |\n"
      "| High | " +
      std::to_string(high) + " |\n| Medium | " + std::to_string(medium) +
      " |\n| Low | " + std::to_string(low) + " |\n| Nit | 0 |\n";
  if (!themes.empty()) {
    s += "\n### Main Themes\n\n";
    for (const std::string& t : themes) s += "- " + t + "\n";
  }
  return s;
}

// The summary note or comment `requestBody` posts: `table` first, then the
// history section, and a record of `fingerprints` last.
void ExpectSummary(const std::string& requestBody, const std::string& table,
                   int newCount, const std::vector<std::string>& fingerprints) {
  const std::string body = json::parse(requestBody)["body"].get<std::string>();
  EXPECT_THAT(body, StartsWith(table +
                               "\n### Since the Last Review\n\n- New "
                               "in this run: " +
                               std::to_string(newCount) + "\n"));
  auto record = findings::ReadSummaryMarker(body);
  ASSERT_TRUE(record.has_value()) << body;
  std::vector<std::string> got;
  for (const auto& f : record->Findings) got.push_back(f.Fingerprint);
  EXPECT_EQ(got, fingerprints);
}

std::string ForgejoReviewBody(const std::string& path, int line,
                              const std::string& body) {
  ojson comment = {{"path", path}, {"body", body}, {"new_position", line}};
  return ojson{{"event", "COMMENT"},
               {"body", "Automated inline review"},
               {"commit_id", kForgejoHeadSHA},
               {"comments", ojson::array({comment})}}
      .dump();
}

TEST_F(ForgejoReviewTest, PostPublishesOneReviewPerPlacedFindingAndASummary) {
  Outcome out = run_.Exec({"--pr", url_, "--post", "--output", "posted.json"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The finding with the invalid severity is held back.
  EXPECT_EQ(out.out,
            "Posted 3 inline findings, skipped 1 (no line number), "
            "and summary to " +
                url_ + "\n");
  EXPECT_THAT(out.PlainErrLines(),
              ElementsAre(HasSubstr("#4: "), HasSubstr("#0: ")))
      << out.err;

  std::vector<fakes::ForgejoRequest> requests = server_.Requests();
  std::vector<std::string> want = ForgejoPostReads();
  for (int i = 0; i < 3; ++i) {
    want.push_back("POST /api/v1/repos/acme/shop/pulls/12/reviews");
  }
  want.push_back("POST /api/v1/repos/acme/shop/issues/12/comments");
  ASSERT_EQ(Targets(requests), want);
  ExpectHeaders(requests, "Authorization", "token " + kToken);

  // The client escapes "<" and ">" in JSON strings: compare the documents.
  EXPECT_EQ(json::parse(requests[7].body),
            json::parse(ForgejoReviewBody("src/cart.go", 8,
                                          InlineBody(kNegativeQty, "High"))));
  EXPECT_EQ(json::parse(requests[8].body),
            json::parse(ForgejoReviewBody("deploy/run.sh", 3,
                                          InlineBody(kUnquotedRm, "Medium"))));
  EXPECT_EQ(json::parse(requests[9].body),
            json::parse(ForgejoReviewBody("src/cart.go", 7,
                                          InlineBody(kNoTest, "Low"))));
  // The summary counts every finding of the result ("High" is not "high")
  // and names the file that was not analysed.
  ExpectSummary(requests[10].body,
                Summary(1, 1, 1, {"Correctness", "Security", "Testing"}) +
                    "\n### Files Not Analyzed\n\n- docs/notes.md: wait for "
                    "result: agent ended without reporting phase result "
                    "through pr_report_phase_result\n",
                3,
                {FingerprintOf(kNegativeQty), FingerprintOf(kUnquotedRm),
                 FingerprintOf(kNoTest)});

  // A second run finds its own comments (the review comments included) and
  // posts nothing again; the summary is edited in place.
  server_.ClearRequests();
  Outcome again = run_.Exec({"--pr", url_, "--post"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "Posted 0 inline findings, skipped 1 (no line number), "
            "and updated the summary on " +
                url_ + "\n");
  EXPECT_EQ(server_.PostedReviews().size(), 3u);
  EXPECT_EQ(server_.PostedComments().size(), 1u);
  requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "PATCH");
  // The conversation's own comment, then our summary.
  json comments = server_.Comments();
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_THAT(comments[1]["body"].get<std::string>(),
              HasSubstr("- New in this run: 0\n- Still open: 3\n"));
  // With --output the result that was posted is kept as JSON too.
  EXPECT_EQ(run_.dir().ReadFile("posted.json"),
            fakes::ReadFileOrDie(kTestData + "/forgejo_result.json"));
}

// A server that stops answering while comments are posted holds the run
// only until the posting deadline; nothing is posted after it.
TEST_F(ForgejoReviewTest, PostingEndsAtItsDeadline) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  server_.Handle("POST", "/api/v1/repos/acme/shop/pulls/12/reviews",
                 [release](const fakes::FakeRequest&) {
                   for (int i = 0; i < 2000 && !*release; ++i) {
                     ::usleep(10 * 1000);
                   }
                   fakes::FakeReply reply;
                   reply.status = 500;
                   return reply;
                 });
  run_.Env("POST_TIMEOUT_SECONDS=1");
  Outcome out = run_.Exec({"--pr", url_, "--post"});
  *release = true;
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_EQ(out.out, "");
  std::vector<std::string> plain = out.PlainErrLines();
  ASSERT_FALSE(plain.empty());
  EXPECT_THAT(plain.back(),
              StartsWith("error: post inline comment for \"Negative quantity "
                         "aborts the whole total\": "));
  std::vector<std::string> want = ForgejoPostReads();
  want.push_back("POST /api/v1/repos/acme/shop/pulls/12/reviews");
  EXPECT_EQ(Targets(server_.Requests()), want);
}

TEST_F(ForgejoReviewTest, AMissingAgentFailsTheRunAfterBootstrap) {
  run_.Configure("forgejo", server_.BaseURL(), "/nonexistent/bin/pi");
  Outcome out = run_.Exec({"--pr", url_});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  std::vector<std::string> plain = out.PlainErrLines();
  ASSERT_EQ(plain.size(), 1u) << out.err;
  EXPECT_THAT(plain[0], StartsWith("error: review failed: analysis: start pi: "
                                   "start pi process: "));
  EXPECT_EQ(Targets(server_.Requests()), ForgejoReads());
}

TEST(ForgejoErrorsTest, AnUnknownPullRequestEndsTheRunAtTheFirstRequest) {
  fakes::FakeForgejo server;
  ReviewRun run;
  run.Configure("forgejo", server.BaseURL());
  Outcome out =
      run.Exec({"--pr", "https://code.example.org/acme/shop/pulls/404"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.PlainErrLines(),
            std::vector<std::string>{
                "error: review failed: bootstrap: get review: Forgejo GET " +
                server.BaseURL() +
                "/api/v1/repos/acme/shop/pulls/404 returned 404: Repository or "
                "pull request not found."});
  EXPECT_EQ(Targets(server.Requests()),
            std::vector<std::string>{"GET /api/v1/repos/acme/shop/pulls/404"});
}

// ---------------------------------------------------------------------------
// The GitLab merge request of testdata/gitlab.

const char kGitLabURL[] =
    "https://gitlab.example.com/team/api/-/merge_requests/5";
const char kProject[] = "team/api";

const json kSQL = Finding(
    "high", "security", "app/users.py", "SQL query built from the user's name",
    "The name is pasted into the SQL text, so a crafted name changes the "
    "query.",
    "Anyone who can choose a name can read or delete other users' rows.",
    "Pass the name as a bound parameter, as the old code did.",
    "query = \"SELECT", "high");

std::string GitLabAgentScript() {
  return Script({
      {kAgentEnd},
      {ExecutionStart("call_1", PhaseArgs("file_analysis", {kSQL})), kAgentEnd},
      {ExecutionStart("call_2", PhaseArgs("file_analysis", {})), kAgentEnd},
      {ExecutionStart("call_3", PhaseArgs("cross_file_analysis", {})),
       kAgentEnd},
  });
}

// As ForgejoReads.
std::vector<std::string> GitLabReads(bool post = false) {
  const std::string mr = "GET " + fakes::FakeGitLab::MRTarget(kProject, 5);
  std::vector<std::string> out = {
      mr,
      "GET /api/v4/projects/team%2Fapi/repository/files/.orvik-review.toml/"
      "raw?ref=main"};
  if (post) out.push_back("GET /api/v4/user");
  for (const std::string& read :
       {mr, mr + "/changes", mr + "/diffs?per_page=100", mr,
        mr + "/discussions?per_page=100"}) {
    out.push_back(read);
  }
  return out;
}

TEST(GitLabReviewTest, PostThenASecondRunSkipsWhatWasPosted) {
  fakes::FakeGitLab server;
  server.RequireToken(kToken);
  server.ServeMergeRequest(kProject, 5, kTestData + "/gitlab");
  ReviewRun run;
  run.Configure("gitlab", server.BaseURL());
  run.AgentScript(GitLabAgentScript());

  Outcome out = run.Exec({"--pr", kGitLabURL, "--post"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, std::string("Posted 1 inline findings, skipped 0 (no line "
                                 "number), and summary to ") +
                         kGitLabURL + "\n");

  std::vector<fakes::GitLabRequest> requests = server.Requests();
  const std::string mr = fakes::FakeGitLab::MRTarget(kProject, 5);
  std::vector<std::string> want = GitLabReads(/*post=*/true);
  // One read to see whether the head moved; the inline comment goes on the
  // diff refs read when the review began; then the merge request again and
  // the summary note.
  want.push_back("GET " + mr);
  want.push_back("POST " + mr + "/discussions");
  want.push_back("GET " + mr);
  want.push_back("POST " + mr + "/notes");
  ASSERT_EQ(Targets(requests), want);
  EXPECT_EQ(requests[0].target, "/api/v4/projects/team%2Fapi/merge_requests/5");
  ExpectHeaders(requests, "PRIVATE-TOKEN", kToken);

  const std::string inlineBody = InlineBody(kSQL, "High");
  ojson position = {{"position_type", "text"},
                    {"base_sha", "b45e000000000000000000000000000000000001"},
                    {"start_sha", "57a7000000000000000000000000000000000003"},
                    {"head_sha", "4ead000000000000000000000000000000000005"},
                    {"old_path", "app/users.py"},
                    {"new_path", "app/users.py"},
                    {"new_line", 4}};
  EXPECT_EQ(
      json::parse(requests[9].body),
      json::parse(ojson{{"position", position}, {"body", inlineBody}}.dump()));
  ExpectSummary(requests[11].body, Summary(1, 0, 0, {"Security"}), 1,
                {FingerprintOf(kSQL)});

  // The server now lists the posted discussion; a second run over the same
  // change recognises the finding by its title and reports nothing new.
  json discussions =
      json::parse(fakes::ReadFileOrDie(kTestData + "/gitlab/discussions.json"));
  discussions.push_back(
      {{"id", "posted"},
       {"individual_note", false},
       {"notes",
        {{{"id", 5000},
          {"type", "DiffNote"},
          {"body", inlineBody},
          {"author", {{"id", 99}, {"username", "orvik-bot"}, {"name", "Bot"}}},
          {"created_at", "2026-01-07T10:00:00Z"},
          {"system", false},
          {"resolvable", true},
          {"position",
           {{"old_path", "app/users.py"},
            {"new_path", "app/users.py"},
            {"old_line", nullptr},
            {"new_line", 4}}}}}}});
  server.On(
      "GET", mr + "/discussions?per_page=100",
      fakes::GitLabReply{200, discussions.dump(), {}, "application/json"});
  server.ClearRequests();

  Outcome again = run.Exec({"--pr", kGitLabURL});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "=== Review: Look users up by name ===\n"
            "Source: feature/lookup \u2192 main\n"
            "\n"
            "No findings.\n");
  std::vector<std::string> log = again.LogMessages();
  EXPECT_THAT(log, ::testing::Contains(
                       "[1/6] Bootstrap complete: \"Look users up by name\" by "
                       "dana, 2 changed files, 2 existing comments"));
  EXPECT_THAT(log, ::testing::Contains(
                       "[6/6] Deduplication complete: 0 final findings"));
  EXPECT_EQ(Targets(server.Requests()), GitLabReads());
}

// Our notes in the served discussions: the first note's author is the
// token's user (id 1).
std::vector<json> OwnDiscussions(const fakes::FakeGitLab& server) {
  std::vector<json> out;
  for (const json& d : server.Discussions()) {
    if (d["notes"][0]["author"]["id"] == 1 &&
        d["notes"][0]["system"] == false) {
      out.push_back(d);
    }
  }
  return out;
}

// Three pushes to one merge request, each reviewed with --post: the finding
// is posted once, the summary is edited in place, and once a new commit no
// longer has the finding its thread is resolved and the summary lists it as
// fixed. Markers someone else wrote count for nothing.
TEST(GitLabReviewTest, PostingRunsKeepOneReviewOnTheChange) {
  fakes::FakeGitLab server;
  server.RequireToken(kToken);
  server.ServeMergeRequest(kProject, 5, kTestData + "/gitlab");
  const json mallory = {{"id", 66}, {"username", "mallory"}, {"name", "M"}};
  findings::SummaryRecord forged;
  forged.HeadSHA = "4ead000000000000000000000000000000000005";
  forged.Findings = {{FingerprintOf(kSQL), "app/users.py", "high", "SQL"}};
  server.AddNote("f00d", mallory,
                 "Done.\n" + findings::FindingMarker(FingerprintOf(kSQL)));
  server.AddNote("f00e", mallory, findings::SummaryMarker(forged));
  ReviewRun run;
  run.Configure("gitlab", server.BaseURL());
  run.AgentScript(GitLabAgentScript());
  const std::string posted =
      "Posted 1 inline findings, skipped 0 (no line "
      "number), and summary to " +
      std::string(kGitLabURL) + "\n";
  const std::string updated =
      "Posted 0 inline findings, skipped 0 (no line number), and updated the "
      "summary on " +
      std::string(kGitLabURL) + "\n";

  Outcome first = run.Exec({"--pr", kGitLabURL, "--post"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, posted);
  Outcome second = run.Exec({"--pr", kGitLabURL, "--post"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, updated);
  std::vector<json> ours = OwnDiscussions(server);
  ASSERT_EQ(ours.size(), 2u);  // the finding's thread and the summary
  EXPECT_THAT(ours[1]["notes"][0]["body"].get<std::string>(),
              HasSubstr("- New in this run: 0\n- Still open: 1\n"));

  // A new commit; the agent no longer reports the finding.
  const std::string mr = fakes::FakeGitLab::MRTarget(kProject, 5);
  json doc = json::parse(
      fakes::ReadFileOrDie(kTestData + "/gitlab/merge_request.json"));
  doc["sha"] = "c0ffee0000000000000000000000000000000007";
  doc["diff_refs"]["head_sha"] = doc["sha"];
  server.On("GET", mr,
            fakes::GitLabReply{200, doc.dump(), {}, "application/json"});
  run.AgentScript(Script({
      {kAgentEnd},
      {ExecutionStart("call_1", PhaseArgs("file_analysis", {})), kAgentEnd},
      {ExecutionStart("call_2", PhaseArgs("file_analysis", {})), kAgentEnd},
      {ExecutionStart("call_3", PhaseArgs("cross_file_analysis", {})),
       kAgentEnd},
  }));
  Outcome third = run.Exec({"--pr", kGitLabURL, "--post"});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(third.out, updated);
  ours = OwnDiscussions(server);
  ASSERT_EQ(ours.size(), 2u);
  const json& thread = ours[0]["notes"];
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[0]["resolved"], true);
  EXPECT_EQ(thread[1]["body"], "No longer reported at c0ffee00.");
  const std::string summary = ours[1]["notes"][0]["body"].get<std::string>();
  EXPECT_THAT(summary,
              HasSubstr("- Still open: 0\n- Fixed since the last run: 1\n"));
  EXPECT_THAT(summary, HasSubstr("- High: SQL query built from the user's name "
                                 "(in app/users.py)\n"));
}

// ---------------------------------------------------------------------------
// Incremental review with the real Pi agent and the scripted model server,
// whose request log shows every file prompt: only the files changed since
// the head our last summary names are analysed, and a dry run says what
// posting would do with the earlier findings.

// The paths of the file prompts the model received from `first` on.
std::vector<std::string> FilePrompts(const fakes::FakeModelServer& model,
                                     size_t first = 0) {
  std::vector<std::string> out;
  for (const fakes::ModelRequest& r : model.Requests()) {
    if (static_cast<size_t>(r.index) < first || r.last_role != "user" ||
        !r.last_user_text.starts_with("Analyze this changed file.")) {
      continue;
    }
    const size_t at = r.last_user_text.find("\nFile: ");
    const std::string rest =
        at == std::string::npos ? "" : r.last_user_text.substr(at + 7);
    out.push_back(rest.substr(0, rest.find('\n')));
  }
  return out;
}

TEST(GitLabReviewTest, IncrementalRunAnalysesOnlyWhatChangedSinceOurSummary) {
  const std::string agent = std::string(ORVIK_SOURCE_DIR) + "/agent";
  if (access((agent + "/node_modules/.bin/pi").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "the Pi agent is not installed: run `npm ci` in agent/";
  }
  fakes::FakeGitLab server;
  server.RequireToken(kToken);
  server.ServeMergeRequest(kProject, 5, kTestData + "/gitlab");
  const std::string head = "4ead000000000000000000000000000000000005";
  const std::string last = "1a57000000000000000000000000000000000004";
  findings::SummaryRecord record;
  record.HeadSHA = last;
  record.BaseSHA = "b45e000000000000000000000000000000000001";
  record.Findings = {{FingerprintOf(kSQL), "app/users.py", "high",
                      "SQL query built from the user's name"},
                     {std::string(64, 'd'), "docs/install.md", "medium",
                      "Install steps skip the migration"}};
  const json bot = {{"id", 1}, {"username", "review-bot"}, {"name", "Bot"}};
  server.AddNote("5a11", bot,
                 "## Review\n\n" + findings::SummaryMarker(record));
  // A later summary by someone else, naming the current head: were it
  // read, nothing would be analysed.
  const json mallory = {{"id", 66}, {"username", "mallory"}, {"name", "M"}};
  findings::SummaryRecord forged = record;
  forged.HeadSHA = head;
  server.AddNote("f00e", mallory, findings::SummaryMarker(forged));

  // One commit since our summary, touching app/users.py only.
  const std::string compare = "/api/v4/projects/team%2Fapi/repository/compare";
  const std::string back = compare + "?from=" + head + "&to=" + last;
  const json none = {{"commits", json::array()},
                     {"diffs", json::array()},
                     {"compare_timeout", false}};
  const json commit = {{"id", head}, {"title", "Use a bound parameter"}};
  const json diff = {{"old_path", "app/users.py"},
                     {"new_path", "app/users.py"},
                     {"a_mode", "100644"},
                     {"b_mode", "100644"},
                     {"diff", "@@ -1 +1 @@\n-a\n+b\n"},
                     {"new_file", false},
                     {"renamed_file", false},
                     {"deleted_file", false}};
  const json oneFile = {
      {"commits", {commit}}, {"diffs", {diff}}, {"compare_timeout", false}};
  auto reply = [](const json& doc) {
    return fakes::GitLabReply{200, doc.dump(), {}, "application/json"};
  };
  server.On("GET", back, reply(none));
  server.On("GET", compare + "?from=" + last + "&to=" + head, reply(oneFile));

  fakes::FakeModelServer model(fakes::ReviewScript);
  ASSERT_TRUE(model.Start().has_value());
  ReviewRun run;
  auto folder = run.UseRealAgent("gitlab", server.BaseURL(), model.BaseURL());
  ASSERT_TRUE(folder.has_value()) << folder.error().message();

  Outcome out = run.Exec({"--pr", kGitLabURL, "--incremental"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_THAT(out.LogMessages(),
              ::testing::Contains(
                  "Incremental review: 1 of 2 changed files changed since "
                  "1a570000; analyzing only those"));
  EXPECT_EQ(FilePrompts(model), std::vector<std::string>{"app/users.py"});
  // The docs finding was not looked at again: still open. The SQL finding
  // is no longer reported on the file that was: fixed.
  EXPECT_THAT(
      out.out,
      ::testing::EndsWith(
          "\nSince the last review:\n"
          "  Would be posted (new): 1\n"
          "    [LOW] Added code in users.py needs a human look "
          "(app/users.py)\n"
          "  Still open: 1\n"
          "    [MEDIUM] Install steps skip the migration (docs/install.md)\n"
          "  Would be resolved (fixed): 1\n"
          "    [HIGH] SQL query built from the user's name (app/users.py)\n"));
  for (const fakes::GitLabRequest& r : server.Requests()) {
    EXPECT_EQ(r.method, "GET") << r.target;  // a dry run changes nothing
  }

  // A force push: the old head is no longer in the history.
  server.On("GET", back, reply(oneFile));
  const size_t seen = model.Requests().size();
  out = run.Exec({"--pr", kGitLabURL, "--incremental"});
  model.Stop();
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::vector<std::string> lines;
  for (const std::string& l : out.LogMessages()) {
    if (l.starts_with("Incremental review:")) lines.push_back(l);
  }
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Incremental review: the last reviewed head 1a570000 "
                       "is not an ancestor of 4ead0000 (force push or "
                       "rebase); reviewing every file"});
  EXPECT_EQ(FilePrompts(model, seen),
            (std::vector<std::string>{"app/users.py", "docs/install.md"}));
}

TEST(GitLabReviewTest, ARejectedTokenEndsTheRunAtTheFirstRequest) {
  fakes::FakeGitLab server;
  server.RequireToken("another-token");
  server.ServeMergeRequest(kProject, 5, kTestData + "/gitlab");
  ReviewRun run;
  run.Configure("gitlab", server.BaseURL());
  Outcome out = run.Exec({"--pr", kGitLabURL});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.PlainErrLines(),
            std::vector<std::string>{
                "error: review failed: bootstrap: get review: GitLab GET " +
                server.BaseURL() +
                "/api/v4/projects/team%2Fapi/merge_requests/5 returned 401: "
                "Authentication failed. Check GITLAB_TOKEN."});
  EXPECT_EQ(server.Requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// Secrets a change adds never reach the language model; each becomes a
// finding on its line.

// The merge request of testdata/gitlab with `extra` files added to its
// changes and diffs, written to `dir`.
void WriteGitLabDataWith(const TempDir& dir, const std::vector<json>& extra) {
  const std::string src = kTestData + "/gitlab/";
  json mr = json::parse(fakes::ReadFileOrDie(src + "changes.json"));
  json diffs = json::parse(fakes::ReadFileOrDie(src + "diffs.json"));
  for (const json& f : extra) {
    mr["changes"].push_back(f);
    diffs.push_back(f);
  }
  dir.WriteFile("changes.json", mr.dump());
  dir.WriteFile("diffs.json", diffs.dump());
  for (const char* name : {"merge_request.json", "discussions.json"}) {
    dir.WriteFile(name, fakes::ReadFileOrDie(src + name));
  }
}

const std::string kAddedPAT = "glpat-" + std::string(10, 'x') + "Y7zQ2mK9pL";
const std::string kKeyLine1 =
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
const std::string kKeyLine2 =
    "QyNTUxOQAAACDk3mX9f2Qm1nq4T7r8uVbW0yZcA5eH6jK2lN9oP3sQ1gAAAJgXq2h1F6to";

// The merge request of testdata/gitlab plus a new file that adds a GitLab
// token on line 2 and a private key from line 3, written to `dir`.
void WriteGitLabDataWithSecrets(const TempDir& dir) {
  const std::string secretDiff =
      "@@ -0,0 +1,7 @@\n+# deploy settings\n+GITLAB_TOKEN=" + kAddedPAT +
      "\n+-----BEGIN OPENSSH PRIVATE KEY-----\n+" + kKeyLine1 + "\n+" +
      kKeyLine2 + "\n+-----END OPENSSH PRIVATE KEY-----\n+REGION=eu\n";
  json file = {{"old_path", "deploy/settings.env"},
               {"new_path", "deploy/settings.env"},
               {"a_mode", "0"},
               {"b_mode", "100644"},
               {"diff", secretDiff},
               {"new_file", true},
               {"renamed_file", false},
               {"deleted_file", false}};
  WriteGitLabDataWith(dir, {file});
}

TEST(GitLabReviewTest, AddedSecretsStayHomeAndBecomeFindings) {
  const std::string agent = std::string(ORVIK_SOURCE_DIR) + "/agent";
  if (access((agent + "/node_modules/.bin/pi").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "the Pi agent is not installed: run `npm ci` in agent/";
  }
  TempDir data;
  WriteGitLabDataWithSecrets(data);
  fakes::FakeGitLab server;
  server.RequireToken(kToken);
  server.ServeMergeRequest(kProject, 5, data.path());
  fakes::FakeModelServer model(fakes::ReviewScript);
  ASSERT_TRUE(model.Start().has_value());

  ReviewRun run;
  auto folder = run.UseRealAgent("gitlab", server.BaseURL(), model.BaseURL());
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  Outcome out = run.Exec({"--pr", kGitLabURL, "--output", "result.json"});
  model.Stop();
  ASSERT_EQ(out.exit_code, 0) << out.err;

  // Every request the model saw, whole: neither secret, but the file's
  // prompt with both redacted.
  std::string seen;
  for (const fakes::ModelRequest& r : model.Requests()) seen += r.body.dump();
  ASSERT_THAT(seen, HasSubstr("deploy/settings.env"));
  EXPECT_THAT(seen, HasSubstr("GITLAB_TOKEN=[REDACTED SECRET]"));
  for (const std::string& secret : {kAddedPAT, kKeyLine1, kKeyLine2}) {
    EXPECT_THAT(seen, ::testing::Not(HasSubstr(secret)));
    EXPECT_THAT(out.out + out.err, ::testing::Not(HasSubstr(secret)));
  }

  const std::string report = run.dir().ReadFile("result.json");
  for (const std::string& secret : {kAddedPAT, kKeyLine1, kKeyLine2}) {
    EXPECT_THAT(report, ::testing::Not(HasSubstr(secret)));
  }
  json result = json::parse(report);
  std::vector<std::string> placed;
  for (const json& f : result["Findings"]) {
    if (f["Severity"] != "critical") continue;
    EXPECT_EQ(f["Category"], "security");
    EXPECT_EQ(f["Status"], "validated");
    EXPECT_EQ(f["Resolved"]["Score"], 100);
    placed.push_back(f["FilePath"].get<std::string>() + ":" +
                     std::to_string(f["Resolved"]["NewLine"].get<int>()) + " " +
                     f["Title"].get<std::string>());
  }
  EXPECT_THAT(placed,
              ElementsAre("deploy/settings.env:2 Possible secret committed: "
                          "GitLab personal access token",
                          "deploy/settings.env:3 Possible secret committed: "
                          "private key"));
}

// With review.secret_scan = false the prompts carry the change as it is and
// no finding of the scan appears.
TEST(GitLabReviewTest, TheSecretScanCanBeTurnedOff) {
  TempDir data;
  WriteGitLabDataWithSecrets(data);
  fakes::FakeGitLab server;
  server.RequireToken(kToken);
  server.ServeMergeRequest(kProject, 5, data.path());
  ReviewRun run;
  run.Configure("gitlab", server.BaseURL(), FAKE_AGENT_PATH,
                "\n[review]\nsecret_scan = false\n");
  run.AgentScript(Script({
      {kAgentEnd},
      {ExecutionStart("call_1", PhaseArgs("file_analysis", {})), kAgentEnd},
      {ExecutionStart("call_2", PhaseArgs("file_analysis", {})), kAgentEnd},
      {ExecutionStart("call_3", PhaseArgs("file_analysis", {})), kAgentEnd},
      {ExecutionStart("call_4", PhaseArgs("cross_file_analysis", {})),
       kAgentEnd},
  }));
  Outcome out = run.Exec({"--pr", kGitLabURL});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::string prompts;
  for (const json& p : run.Prompts()) prompts += p.dump();
  EXPECT_THAT(prompts, HasSubstr("GITLAB_TOKEN=" + kAddedPAT));
  EXPECT_THAT(out.out, ::testing::Not(HasSubstr("Possible secret")));
}

// The GitLab merge request with one more file of each kind the review leaves
// out by default.
void WriteGitLabDataWithNoise(const TempDir& dir) {
  auto file = [](const std::string& path, const std::string& diff,
                 bool deleted = false) {
    return json{{"old_path", path},      {"new_path", path},
                {"a_mode", "100644"},    {"b_mode", deleted ? "0" : "100644"},
                {"diff", diff},          {"new_file", false},
                {"renamed_file", false}, {"deleted_file", deleted}};
  };
  const std::string edit = "@@ -1,2 +1,3 @@\n a\n+b\n c\n";
  const std::vector<json> noise = {
      file("web/package-lock.json", edit),
      file("vendor/github.com/x/y/y.go", edit),
      file("web/static/app.min.js", edit),
      file("api/api.pb.go",
           "@@ -1,3 +1,3 @@\n // Code generated by protoc-gen-go. DO NOT "
           "EDIT.\n-// v1\n+// v2\n package api\n"),
      file("img/logo.png",
           "Binary files a/img/logo.png and b/img/logo.png differ\n"),
      file("app/legacy.py", "@@ -1,2 +0,0 @@\n-import os\n-os.remove(x)\n",
           true),
  };
  WriteGitLabDataWith(dir, noise);
}

// Lock files, vendored and minified code, generated, binary and deleted files
// and the team's own exclusions never reach the agent; the progress, the
// report, the JSON file and the posted summary name each with its reason.
TEST(GitLabReviewTest, FilesOutOfScopeNeverReachTheAgentAndAreListed) {
  TempDir data;
  WriteGitLabDataWithNoise(data);
  fakes::FakeGitLab server;
  server.RequireToken(kToken);
  server.ServeMergeRequest(kProject, 5, data.path());
  ReviewRun run;
  run.Configure("gitlab", server.BaseURL(), FAKE_AGENT_PATH,
                "\n[review]\nexclude = [\"docs/**\"]\n");
  run.AgentScript(Script({
      {kAgentEnd},
      {ExecutionStart("call_1", PhaseArgs("file_analysis", {})), kAgentEnd},
      {ExecutionStart("call_2", PhaseArgs("cross_file_analysis", {})),
       kAgentEnd},
  }));
  const std::vector<std::pair<std::string, std::string>> left_out = {
      {"docs/install.md", "matches review.exclude \"docs/**\""},
      {"web/package-lock.json", "lock file"},
      {"vendor/github.com/x/y/y.go", "vendored code"},
      {"web/static/app.min.js", "minified asset"},
      {"api/api.pb.go", "generated file"},
      {"img/logo.png", "binary file"},
      {"app/legacy.py", "deleted file"},
  };

  Outcome out = run.Exec({"--pr", kGitLabURL});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // Overview, the one file in scope, cross-file.
  std::vector<json> prompts = run.Prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_THAT(prompts[1]["message"].get<std::string>(),
              HasSubstr("\nFile: app/users.py\n"));
  std::string report = "\nNot reviewed (7):\n";
  std::vector<std::string> logged;
  for (const auto& [path, reason] : left_out) {
    report += "  " + path + " (" + reason + ")\n";
    logged.push_back("  Not reviewed: " + path + " (" + reason + ")");
    for (const json& p : prompts) {
      EXPECT_THAT(p.dump(), ::testing::Not(HasSubstr(path)));
    }
  }
  EXPECT_TRUE(out.out.ends_with(report)) << out.out;
  std::vector<std::string> log = out.LogMessages();
  auto from = std::find(log.begin(), log.end(), logged.front());
  ASSERT_NE(from, log.end()) << out.err;
  EXPECT_EQ(std::vector<std::string>(from, from + 7), logged);

  out = run.Exec({"--pr", kGitLabURL, "--post", "--output", "result.json"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ojson result = ojson::parse(run.dir().ReadFile("result.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("Review", "Findings", "FileErrors", "NotReviewed"));
  ASSERT_EQ(result["NotReviewed"].size(), 7u);
  EXPECT_EQ(result["NotReviewed"][4],
            (ojson{{"Path", "api/api.pb.go"}, {"Reason", "generated file"}}));
  const std::string summary =
      json::parse(server.Requests().back().body)["body"];
  std::string section = "\n### Not Reviewed\n\n";
  for (const auto& [path, reason] : left_out) {
    section += "- " + path + " (" + reason + ")\n";
  }
  EXPECT_THAT(summary, HasSubstr(section));
}

// ---------------------------------------------------------------------------
// The repository's own settings file, read from the change's target branch.

const char kSettingsTarget[] =
    "/api/v4/projects/team%2Fapi/repository/files/.orvik-review.toml/raw";

// The overview, one turn per analysed file, the cross-file step.
std::string QuietAgentScript(int files) {
  std::vector<std::vector<std::string>> turns = {{kAgentEnd}};
  static const char* const kIDs[] = {"f1", "f2", "f3"};
  for (int i = 0; i < files; ++i) {
    turns.push_back(
        {ExecutionStart(kIDs[i], PhaseArgs("file_analysis", {})), kAgentEnd});
  }
  turns.push_back(
      {ExecutionStart("x", PhaseArgs("cross_file_analysis", {})), kAgentEnd});
  return Script(turns);
}

// The change targets main from feature/lookup. Main's file excludes docs and
// tries to pick the server, the agent and the log level and to turn the
// secret scan off; the change's own branch carries a looser file. Only
// main's review settings apply, and only those a repository may set.
TEST(GitLabReviewTest, RepositorySettingsComeFromTheTargetBranchOnly) {
  fakes::FakeGitLab server;
  server.RequireToken(kToken);
  server.ServeMergeRequest(kProject, 5, kTestData + "/gitlab");
  server.ServeFile(kProject, "main", ".orvik-review.toml",
                   "log_level = \"error\"\n"
                   "[scm]\nbase_url = \"http://127.0.0.1:1\"\n"
                   "[pi]\nbinary = \"/bin/false\"\n"
                   "[review]\nexclude = [\"docs/**\"]\n"
                   "secret_scan = false\n"
                   "instructions = \"Mind the SQL.\"\n");
  server.ServeFile(kProject, "feature/lookup", ".orvik-review.toml",
                   "[review]\ninclude = [\"**\"]\n");
  ReviewRun run;
  run.Configure("gitlab", server.BaseURL());
  run.AgentScript(QuietAgentScript(1));

  Outcome out = run.Exec({"--pr", kGitLabURL});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::vector<std::string> settingsReads;
  for (const fakes::GitLabRequest& r : server.Requests()) {
    if (r.path == kSettingsTarget) settingsReads.push_back(r.Query("ref"));
  }
  EXPECT_THAT(settingsReads, ElementsAre("main"));
  // docs/install.md never reaches the agent; the instructions do.
  std::vector<json> prompts = run.Prompts();
  ASSERT_EQ(prompts.size(), 3u);
  for (const json& p : prompts) {
    EXPECT_THAT(p.dump(), ::testing::Not(HasSubstr("docs/install.md")));
  }
  EXPECT_THAT(prompts[1]["message"].get<std::string>(),
              HasSubstr("\nFile: app/users.py\n"));
  EXPECT_THAT(prompts[1]["message"].get<std::string>(),
              HasSubstr("Mind the SQL."));
  const std::string name = ".orvik-review.toml from branch main";
  std::vector<std::string> log = out.LogMessages();
  auto from = std::find(log.begin(), log.end(),
                        "Warning: " + name +
                            " may hold only [review] settings; ignored: "
                            "log_level, scm, pi");
  ASSERT_NE(from, log.end()) << out.err;
  EXPECT_EQ(
      std::vector<std::string>(from + 1, from + 3),
      (std::vector<std::string>{
          "Warning: " + name + " may not set review.secret_scan (ignored)",
          "Repository settings: " + name + " (2 keys)"}));
  EXPECT_THAT(log, ::testing::Contains("  Not reviewed: docs/install.md "
                                       "(matches review.exclude \"docs/**\")"));
  // The progress lines stay at "debug" detail, the agent is the fake one
  // and every request went to our server.
  EXPECT_THAT(out.err, HasSubstr("Pi config: binary=" FAKE_AGENT_PATH));
}

// A missing, broken or unreadable file changes nothing and fails nothing; the
// user's own file wins over the repository's key by key.
TEST(GitLabReviewTest, RepositorySettingsNeverFailTheReview) {
  const std::string name = ".orvik-review.toml from branch main";
  const std::string target = std::string(kSettingsTarget) + "?ref=main";
  struct Case {
    const char* what;
    // Empty: no file; "500": the server fails.
    std::string file;
    std::string userReview;  // the user's [review] table
    bool docsReviewed;
    std::string line;  // the repository file's one progress line, if any
  } cases[] = {
      {"missing", "", "", true, ""},
      {"server error", "500", "", true,
       "Warning: could not read " + name + ": GitLab GET "},
      {"not TOML", "[review\nexclude = [\"docs/**\"]\n", "", true,
       "Warning: " + name + " is not valid, ignored: line 1, column 8: "},
      {"wrong type", "[review]\nexclude = \"docs/**\"\n", "", true,
       "Warning: " + name +
           " is not valid, ignored: line 2, column 11 (key review.exclude): "
           "incompatible types"},
      {"unknown word",
       "[review]\nexclude = [\"docs/**\"]\nmin_severity = \"major\"\n", "",
       true,
       "Warning: " + name +
           " is not valid, ignored: line 3, column 16 (key "
           "review.min_severity): \"major\" is not one of critical, high, "
           "medium, low, nit"},
      {"out of range", "[review]\nexclude = [\"docs/**\"]\nparallel = 99\n", "",
       true,
       "Warning: " + name +
           " is not valid, ignored: review.parallel must be from 1 to 16"},
      {"budget out of range",
       "[review]\nexclude = [\"docs/**\"]\nmax_files = 0\n", "", true,
       "Warning: " + name +
           " is not valid, ignored: review.max_files must be at least 1, not "
           "0"},
      {"bad glob", "[review]\nexclude = [\"docs/**\", \"\"]\n", "", true,
       "Warning: " + name + " is not valid, ignored: load config: "},
      {"user file wins", "[review]\nexclude = [\"docs/**\"]\n",
       "exclude = []\n", true, "Repository settings: " + name + " (1 key)"},
      {"applied", "[review]\nexclude = [\"docs/**\"]\n", "", false,
       "Repository settings: " + name + " (1 key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeGitLab server;
    server.RequireToken(kToken);
    server.ServeMergeRequest(kProject, 5, kTestData + "/gitlab");
    if (c.file == "500") {
      server.On(
          "GET", target,
          fakes::GitLabReply{500, R"({"message":"500 Internal"})", {}, ""});
    } else if (!c.file.empty()) {
      server.ServeFile(kProject, "main", ".orvik-review.toml", c.file);
    }
    ReviewRun run;
    run.Configure("gitlab", server.BaseURL(), FAKE_AGENT_PATH,
                  c.userReview.empty() ? "" : "[review]\n" + c.userReview);
    run.AgentScript(QuietAgentScript(c.docsReviewed ? 2 : 1));

    Outcome out = run.Exec({"--pr", kGitLabURL});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(run.Prompts().size(), c.docsReviewed ? 4u : 3u) << out.err;
    std::vector<std::string> about;
    for (const std::string& line : out.LogMessages()) {
      if (line.find(".orvik-review.toml") != std::string::npos) {
        about.push_back(line);
      }
    }
    if (c.line.empty()) {
      EXPECT_THAT(about, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(about, ElementsAre(StartsWith(c.line))) << out.err;
    }
  }
}

// ---------------------------------------------------------------------------
// The review's deadline. The binary allows 20 minutes; a test-only variable
// read by the front end shortens it.

const char kDeadlineVariable[] = "ORVIK_TEST_REVIEW_TIMEOUT_MS";

// A review in which the agent analysed no file fails, says why, and posts
// nothing: an agent that dies with a message on its standard error, and one
// that hangs on the first file until the deadline kills it.
TEST_F(ForgejoReviewTest, AReviewThatAnalysedNoFileFailsAndPostsNothing) {
  struct Case {
    std::string name;
    std::string script;
    std::string deadline_ms;
    std::vector<std::string> error_lines;
  };
  const std::vector<Case> cases = {
      {"agent dies",
       Script({{kAgentEnd},
               {"@stderr Error: the model refused key " + kToken + "\\n",
                "@exit 7"}}),
       "",
       {"Error: the model refused key [REDACTED]",
        "error: review failed: analysis: none of 3 files could be analyzed: "
        "src/cart.go: wait for result: pi process exited unexpectedly; agent "
        "ended with exit status 7; agent stderr:",
        "  Error: the model refused key [REDACTED]"}},
      {"agent hangs",
       Script({{kAgentEnd}, {"@stall"}}),
       "3000",
       {"error: review failed: analysis: none of 3 files could be analyzed: "
        "src/cart.go: wait for result: context deadline exceeded; agent ended "
        "with signal: KILL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    run_.AgentScript(c.script);
    if (!c.deadline_ms.empty()) {
      run_.Env(std::string(kDeadlineVariable) + "=" + c.deadline_ms);
    }
    Outcome out = run_.Exec({"--pr", url_, "--post"});
    EXPECT_EQ(out.exit_code, 1) << out.err;
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.PlainErrLines(), c.error_lines) << out.err;
    EXPECT_EQ(Targets(server_.Requests()), ForgejoPostReads());
  }
}

// True once `pid` no longer runs: gone, or a zombie left for PID 1 to reap.
bool ProcessDead(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() &&
         text[paren + 2] == 'Z';
}

// Whether `pid` stops running within two seconds.
bool ProcessEnds(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (ProcessDead(pid)) return true;
    ::usleep(10 * 1000);
  }
  return ProcessDead(pid);
}

// An agent started through a shell wrapper that runs it as a child of its
// own (no exec): when the deadline ends the review, nothing of it is left.
TEST_F(ForgejoReviewTest, NothingTheAgentStartedOutlivesTheRun) {
  const std::string pidFile = run_.dir().path() + "/agent.pid";
  // An asynchronous command's input would be /dev/null: hand it ours
  // through descriptor 3.
  const std::string wrapper = run_.dir().WriteFile(
      "pi-wrapper.sh",
      "#!/bin/sh\nexec 3<&0\n\"" + std::string(FAKE_AGENT_PATH) +
          "\" \"$@\" <&3 3<&- &\necho $! > " + pidFile + "\nwait $!\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  run_.Configure("forgejo", server_.BaseURL(), wrapper);
  run_.AgentScript(Script({{kAgentEnd}, {"@stall"}}));
  run_.Env(std::string(kDeadlineVariable) + "=3000");
  Outcome out = run_.Exec({"--pr", url_});
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_THAT(out.err, HasSubstr("src/cart.go: wait for result: context "
                                 "deadline exceeded; agent ended with signal: "
                                 "KILL"));
  pid_t agent = std::atoi(run_.dir().ReadFile("agent.pid").c_str());
  ASSERT_GT(agent, 0);
  EXPECT_TRUE(ProcessEnds(agent)) << "agent " << agent << " outlived the run";
}

// SIGINT or SIGTERM during the review stops the agent and the run: nothing
// is posted, nothing of the agent is left, and the exit status says which
// signal it was.
TEST_F(ForgejoReviewTest, ASignalStopsTheRunAndPostsNothing) {
  const std::string dir = run_.dir().path();
  // The wrapper notes the binary's pid and the agent's (exec keeps it).
  const std::string wrapper = run_.dir().WriteFile(
      "pi-wrapper.sh", "#!/bin/sh\necho $$ > " + dir +
                           "/agent.pid\necho $PPID > " + dir +
                           "/binary.pid\nexec \"" +
                           std::string(FAKE_AGENT_PATH) + "\" \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  run_.Configure("forgejo", server_.BaseURL(), wrapper);
  run_.AgentScript(Script({{kAgentEnd}, {"@stall"}}));
  for (auto [signal, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}}) {
    SCOPED_TRACE(signal);
    server_.ClearRequests();
    std::remove((dir + "/binary.pid").c_str());
    std::thread sender([&, signal] {
      for (int i = 0; i < 3000; ++i) {
        pid_t binary = 0;
        if (::access((dir + "/binary.pid").c_str(), F_OK) == 0) {
          binary = std::atoi(run_.dir().ReadFile("binary.pid").c_str());
        }
        if (binary > 0) {
          // Whenever it arrives, the run stops the same way.
          ::usleep(200 * 1000);
          ::kill(binary, signal);
          return;
        }
        ::usleep(10 * 1000);
      }
    });
    Outcome out = run_.Exec({"--pr", url_, "--post"});
    sender.join();
    EXPECT_EQ(out.exit_code, status) << out.err;
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.PlainErrLines(),
              std::vector<std::string>{std::string("error: stopped by SIG") +
                                       sigabbrev_np(signal)})
        << out.err;
    for (const auto& request : server_.Requests()) {
      EXPECT_EQ(request.method, "GET") << request.target;
    }
    pid_t agent = std::atoi(run_.dir().ReadFile("agent.pid").c_str());
    ASSERT_GT(agent, 0);
    EXPECT_TRUE(ProcessEnds(agent)) << "agent " << agent << " outlived the run";
  }
}

// ---------------------------------------------------------------------------
// The real Pi agent with our extension, against the scripted model.

TEST_F(ForgejoReviewTest, TheRealAgentDrivesAWholeReview) {
  // The launcher starts Pi with the Node.js release installed beside it.
  const std::string agent = std::string(ORVIK_SOURCE_DIR) + "/agent";
  if (access((agent + "/node_modules/.bin/pi").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "the Pi agent is not installed: run `npm ci` in agent/";
  }
  fakes::FakeModelServer model(fakes::ReviewScript);
  ASSERT_TRUE(model.Start().has_value());
  auto folder =
      run_.UseRealAgent("forgejo", server_.BaseURL(), model.BaseURL());
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  Outcome out = run_.Exec({"--pr", url_});
  model.Stop();
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "=== Review: Count item quantities in the cart total ===\n"
            "Source: feature/qty \u2192 main\n"
            "\n"
            "Findings (2):\n"
            "  [LOW] Added code in cart.go needs a human look "
            "(confidence=low, line=6, src/cart.go)\n"
            "  [LOW] Added code in run.sh needs a human look "
            "(confidence=low, line=1, deploy/run.sh)\n");
  EXPECT_THAT(out.LogMessages(),
              ::testing::Contains(HasSubstr("--extension " + folder->dir +
                                            "/extensions/pr-review.ts")));
}

// Without its extension the real agent exits at once with one "Error:" line:
// the run fails with that line in its message and posts nothing.
TEST_F(ForgejoReviewTest, TheRealAgentWithoutItsExtensionFailsTheRun) {
  const std::string agent = std::string(ORVIK_SOURCE_DIR) + "/agent";
  if (access((agent + "/node_modules/.bin/pi").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "the Pi agent is not installed: run `npm ci` in agent/";
  }
  run_.Configure("forgejo", server_.BaseURL(), agent + "/pi");
  run_.Env("HOME=" + run_.dir().MakeDir("home"));
  run_.Env("PI_OFFLINE=1");
  Outcome out = run_.Exec({"--pr", url_, "--post"});
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_EQ(out.out, "");
  const std::string missing = "Error: Failed to load extension \"" +
                              run_.dir().path() +
                              "/agent/extensions/pr-review.ts\"";
  std::vector<std::string> plain = out.PlainErrLines();
  ASSERT_FALSE(plain.empty()) << out.err;
  EXPECT_THAT(plain, ::testing::Contains(StartsWith(missing))) << out.err;
  EXPECT_THAT(out.err, HasSubstr("agent ended with exit status 1; agent "
                                 "stderr:\n  " +
                                 missing))
      << out.err;
  EXPECT_EQ(Targets(server_.Requests()), ForgejoPostReads());
}

// ---------------------------------------------------------------------------
// Text from the change's author and from the agent is shown, never obeyed.

// True when `s` holds a byte a terminal could act on: a C0 control other than
// tab and line feed, DEL, a C1 control encoded as UTF-8, or a stray byte
// outside UTF-8 (0x80-0x9f alone are C1 to some terminals).
bool HasRawControl(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
      ++i;
      continue;
    }
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return true;
    if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
    i += len;
  }
  return false;
}

TEST(GitLabReviewTest, ControlCharactersFromTheChangeAndTheAgentAreEscaped) {
  TempDir data;
  const std::string src = kTestData + "/gitlab/";
  const std::string title = "Look \x1b]0;owned\x07users\r\x1b[2Kup";
  for (const char* name : {"merge_request.json", "changes.json"}) {
    json mr = json::parse(fakes::ReadFileOrDie(src + name));
    mr["title"] = title;
    mr["source_branch"] = "feature/\x1b[31mred";
    data.WriteFile(name, mr.dump());
  }
  for (const char* name : {"diffs.json", "discussions.json"}) {
    data.WriteFile(name, fakes::ReadFileOrDie(src + name));
  }
  fakes::FakeGitLab server;
  server.RequireToken(kToken);
  server.ServeMergeRequest(kProject, 5, data.path());
  ReviewRun run;
  run.Configure("gitlab", server.BaseURL());
  json finding = kSQL;
  finding["title"] =
      "SQL \x1b[8mhidden\xc2\x9b"
      "31m query";
  run.AgentScript(Script({
      {kAgentEnd},
      {ExecutionStart("call_1", PhaseArgs("file_analysis", {finding})),
       kAgentEnd},
      {ExecutionStart("call_2", PhaseArgs("file_analysis", {})), kAgentEnd},
      {ExecutionStart("call_3", PhaseArgs("cross_file_analysis", {})),
       kAgentEnd},
  }));

  Outcome out = run.Exec({"--pr", kGitLabURL});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_FALSE(HasRawControl(out.out)) << out.out;
  EXPECT_FALSE(HasRawControl(out.err)) << out.err;
  EXPECT_THAT(
      out.out,
      StartsWith("=== Review: Look \\x1b]0;owned\\x07users\\x0d\\x1b[2Kup "
                 "===\nSource: feature/\\x1b[31mred \u2192 main\n"));
  EXPECT_THAT(out.out,
              HasSubstr("  [HIGH] SQL \\x1b[8mhidden\\u009b31m query "));
  EXPECT_THAT(out.LogMessages(),
              ::testing::Contains(HasSubstr("Bootstrap complete: ")));

  // The JSON file keeps the exact text.
  Outcome file = run.Exec({"--pr", kGitLabURL, "--output", "result.json"});
  ASSERT_EQ(file.exit_code, 0) << file.err;
  json result = json::parse(run.dir().ReadFile("result.json"));
  EXPECT_EQ(result["Review"]["title"], title);
  EXPECT_EQ(result["Findings"][0]["Title"], finding["title"]);
}

// A finding written to hurt: its posted comment and the summary show the
// text but cannot notify, embed, inject HTML, open blocks or run quick
// actions, and an invalid finding's category is not shown at all.
TEST(GitLabReviewTest, PostedFindingsAreInertMarkdown) {
  fakes::FakeGitLab server;
  server.RequireToken(kToken);
  server.ServeMergeRequest(kProject, 5, kTestData + "/gitlab");
  ReviewRun run;
  run.Configure("gitlab", server.BaseURL());
  json hostile = Finding(
      "high", "security", "app/users.py",
      "@all please look\n# Owned <script>alert(1)</script>",
      "See ![x](http://evil.example/p.png) and [docs](http://evil.example)\n"
      "> quoted\n<!-- hidden -->\n```\n@here \x1b[2J",
      "Everyone\r/approve", "Use `@Param <T>`", "query = \"SELECT", "high");
  json invalid = Finding("low", "<img src=x onerror=alert(1)>\n## Owned",
                         "app/users.py", "Unrelated odd finding", "d", "i", "f",
                         "query = \"SELECT", "low");
  run.AgentScript(Script({
      {kAgentEnd},
      {ExecutionStart("call_1", PhaseArgs("file_analysis", {hostile, invalid})),
       kAgentEnd},
      {ExecutionStart("call_2", PhaseArgs("file_analysis", {})), kAgentEnd},
      {ExecutionStart("call_3", PhaseArgs("cross_file_analysis", {})),
       kAgentEnd},
  }));

  Outcome out = run.Exec({"--pr", kGitLabURL, "--post"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::vector<fakes::GitLabRequest> requests = server.Requests();
  std::vector<std::string> bodies;
  for (const fakes::GitLabRequest& r : requests) {
    if (r.method == "POST") {
      bodies.push_back(json::parse(r.body)["body"].get<std::string>());
    }
  }
  ASSERT_EQ(bodies.size(), 2u) << out.err;
  const std::string wj = "\u2060";
  EXPECT_EQ(bodies[0],
            "### High: @" + wj +
                "all please look # Owned \\<script>alert(1)\\</script>\n\n"
                "**Issue:** See !\\[x](http://evil.example/p.png) and "
                "\\[docs](http://evil.example)\n\\> quoted\n\\<!-- hidden "
                "-->\n\n@" +
                wj +
                "here \\\\x1b\\[2J\n\n"
                "**Why it matters:** Everyone\n\\/approve\n\n"
                "**Suggested fix:** Use `@" +
                wj + "Param <T>`\n\n" +
                findings::FindingMarker(FingerprintOf(hostile)));
  // The agent's "<!--" is shown as text: only our marker is read.
  EXPECT_EQ(findings::ReadFindingMarker(bodies[0]), FingerprintOf(hostile));
  EXPECT_THAT(bodies[1], StartsWith(Summary(1, 0, 1, {"Security", "Other"}) +
                                    "\n### Since the Last Review\n"));
}

}  // namespace
}  // namespace e2e
