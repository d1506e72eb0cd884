// A whole dry run of the built binary against the fake GitLab server and the
// scripted fake agent: the JSON report file, a quiet standard output, and
// what the agent process is given (arguments and environment).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fake_gitlab.h"
#include "harness.h"

namespace e2e {
namespace {

using nlohmann::json;

std::string Report(const std::string& id, const std::string& phase,
                   const json& findings) {
  return json{{"type", "tool_execution_start"},
              {"toolCallId", id},
              {"toolName", "pr_report_phase_result"},
              {"args", {{"phase", phase}, {"findings", findings}}}}
      .dump();
}

json Finding(const std::string& path, const std::string& title,
             const std::string& nearText) {
  return {{"severity", "high"},
          {"category", "security"},
          {"file_path", path},
          {"title", title},
          {"description", "Builds SQL from <input> & runs it."},
          {"impact", "Injection."},
          {"suggested_fix", "Use parameters."},
          {"anchor", {{"near_text", nearText}}},
          {"confidence", "high"}};
}

TEST(ReportTest, DryRunWritesJSONFileAndKeepsTokenFromAgent) {
  fakes::FakeGitLab gitlab;
  gitlab.ServeMergeRequest("demo-group/demo-project", 1,
                           FAKE_GITLAB_SAMPLE_DIR);
  TempDir dir;
  const std::string end = R"({"type":"agent_end","messages":[]})";
  // Overview, three files, cross-file.
  const json none = json::array();
  dir.WriteFile(
      "fake-agent.script",
      "@prompt\n" + end + "\n" + "@prompt\n" +
          Report(
              "c1", "file_analysis",
              json::array({Finding("app/users.py", "SQL injection in get_user",
                                   "query = \"SELECT")})) +
          "\n" + end + "\n" + "@prompt\n" +
          Report("c2", "file_analysis", none) + "\n" + end + "\n" +
          "@prompt\n" + Report("c3", "file_analysis", none) + "\n" + end +
          "\n" + "@prompt\n" + Report("c4", "cross_file_analysis", none) +
          "\n" + end + "\n");
  // The wrapper records what the agent is started with.
  const std::string wrapper =
      dir.WriteFile("pi",
                    "#!/bin/sh\nenv > \"$(dirname \"$0\")/agent.env\"\n"
                    "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/agent.args\"\n"
                    "exec " FAKE_AGENT_PATH " \"$@\"\n");
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  dir.WriteFile("report.json", std::string(5000, '#'));

  const std::string token = "glpat-e2e-never-shown";
  Invocation inv;
  inv.args = {"--pr",
              "https://gitlab.example.com/demo-group/demo-project/-/"
              "merge_requests/1",
              "--output",
              "report.json",
              "--extension-dir",
              "/ext"};
  inv.env = BaseEnv();
  inv.env.insert(inv.env.end(),
                 {"SCM_BASE_URL=" + gitlab.BaseURL(), "SCM_TOKEN=" + token,
                  "PI_BINARY=" + wrapper, "PI_CODING_AGENT_DIR=" + dir.path(),
                  "CI_JOB_TOKEN=ci-job-token", "GITLAB_TOKEN=gl-token",
                  "CI_PROJECT_DIR=/builds/x", "OPENAI_API_KEY=sk-model-key",
                  "NODE_EXTRA_CA_CERTS=/etc/ca.pem"});
  inv.cwd = dir.path();
  Outcome o = RunBinary(AgentBinary(), inv);
  gitlab.Stop();

  ASSERT_EQ(o.exit_code, 0) << o.err;
  SCOPED_TRACE(o.err);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.PlainErrLines().empty()) << o.err;
  EXPECT_EQ(o.LogMessages().back(),
            "Review completed: 1 findings, 0 file errors");

  const std::string doc = dir.ReadFile("report.json");
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.find('#'), std::string::npos);
  EXPECT_NE(doc.find("\\u003cinput\\u003e \\u0026 runs it."),
            std::string::npos);
  json report = json::parse(doc);
  EXPECT_EQ(report["Review"]["title"], "Add user deletion and settings");
  ASSERT_EQ(report["Findings"].size(), 1u);
  EXPECT_EQ(report["Findings"][0]["Status"], "validated");
  EXPECT_EQ(report["Findings"][0]["Resolved"]["NewPath"], "app/users.py");
  EXPECT_TRUE(report["FileErrors"].is_null());

  const std::string env = dir.ReadFile("agent.env");
  EXPECT_EQ(env.find("SCM_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find(token), std::string::npos);
  EXPECT_NE(env.find("PI_CODING_AGENT_DIR=" + dir.path() + "\n"),
            std::string::npos);
  // Only what the agent needs: no CI variables, no other tokens.
  for (const char* gone : {"SCM_BASE_URL=", "CI_JOB_TOKEN=", "GITLAB_TOKEN=",
                           "CI_PROJECT_DIR=", "ORVIK_TEST_"}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
  for (const char* kept : {"\nOPENAI_API_KEY=sk-model-key\n",
                           "\nNODE_EXTRA_CA_CERTS=/etc/ca.pem\n", "\nLANG="}) {
    EXPECT_NE(("\n" + env).find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(dir.ReadFile("agent.args"),
            "--mode\nrpc\n--no-session\n--no-skills\n--no-context-files\n"
            "--no-builtin-tools\n--no-extensions\n--extension\n"
            "/ext/pr-review.ts\n");
  EXPECT_EQ(o.err.find(token), std::string::npos);
}

}  // namespace
}  // namespace e2e
