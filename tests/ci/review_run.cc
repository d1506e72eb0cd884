/*
 * Fixture code for CI tests that run the built review binary. AgentFinding and AgentScript build
 * the line-based script the fake agent replays. The script answers an overview prompt, one prompt
 * per file and one cross-file prompt, in that order. ReviewRun owns a working folder: Configure
 * writes orvik.toml, AgentScript writes agent/fake-agent.script, and Exec runs the binary there.
 * Configure must run before Exec, because Exec passes the config path it recorded. The script may
 * be rewritten between Exec calls.
 */
#include "review_run.h"

namespace ci_test {

using nlohmann::json;

// A fixed token: Exec always sends it as SCM_TOKEN, and the tests make the fake server require it.
const char ReviewRun::kToken[] = "ci-secret-token";

json AgentFinding(const std::string& severity, const std::string& category,
                  const std::string& path, const std::string& title,
                  const std::string& nearText, const std::string& fix) {
  // Description and impact are derived from the title, so each finding's text is unique wherever
  // its title is.
  return {{"severity", severity},
          {"category", category},
          {"file_path", path},
          {"title", title},
          {"description", "What is wrong: " + title + "."},
          {"impact", "Why it matters: " + title + "."},
          {"suggested_fix", fix},
          {"anchor", {{"near_text", nearText}}},
          {"confidence", "high"}};
}

std::string AgentScript(const std::vector<std::vector<json>>& files,
                        const std::vector<json>& crossFile) {
  // Shared by every report in the script, so the tool-call ids run call_1, call_2 and so on, and
  // no two are the same.
  int call = 0;
  auto report = [&](const char* phase, const std::vector<json>& findings) {
    json args = {{"phase", phase}, {"findings", findings}};
    return json{{"type", "tool_execution_start"},
                {"toolCallId", "call_" + std::to_string(++call)},
                {"toolName", "pr_report_phase_result"},
                {"args", args}}
               .dump() +
           "\n{\"type\":\"agent_end\",\"messages\":[]}\n";
  };
  // The first block answers the overview prompt with agent_end only and no report.
  // EverySeverityScript, with three files, yields five @prompt blocks.
  std::string out = "@prompt\n{\"type\":\"agent_end\",\"messages\":[]}\n";
  for (const auto& findings : files) {
    // An empty findings list still produces a report, so that file's turn ends with a result.
    out += "@prompt\n" + report("file_analysis", findings);
  }
  out += "@prompt\n" + report("cross_file_analysis", crossFile);
  return out;
}

// The "High" finding has a capitalised severity, "text that is nowhere" is an anchor that matches
// no line, and the high finding carries a fenced fix; the tests count on each of these.
std::string EverySeverityScript() {
  return AgentScript(
      {{AgentFinding("critical", "security", "src/cart.go",
                     "Negative total lets checkout pay nothing", "return -1"),
        AgentFinding("high", "correctness", "src/cart.go",
                     "Price times quantity can overflow", "it.Price * it.Qty",
                     "Widen the sum:\n\n```go\nsum += int64(it.Price) * "
                     "int64(it.Qty)\n```\n"),
        AgentFinding("High", "correctness", "src/cart.go",
                     "Capitalised severity", "if it.Qty < 0"),
        AgentFinding("nit", "maintainability", "src/cart.go",
                     "Magic value for errors", "if it.Qty < 0")},
       {AgentFinding("medium", "security", "deploy/run.sh",
                     "Unquoted variable in rm -rf", "rm -rf"),
        AgentFinding("low", "reliability", "deploy/run.sh",
                     "Script may run from any folder", "text that is nowhere")},
       {}},
      {AgentFinding("low", "testing", "src/cart.go",
                    "No test covers negative quantities", "sum += it.Price")});
}

// Created up front because Configure points coding_agent_dir at it and AgentScript writes into it.
ReviewRun::ReviewRun() { dir_.MakeDir("agent"); }

void ReviewRun::Configure(const std::string& provider,
                          const std::string& baseURL, const std::string& extra,
                          const std::string& agent) {
  // The values are placed between quotes as given, and extra is appended after the [pi] section.
  config_ = dir_.WriteFile(
      "orvik.toml", "[scm]\nprovider = \"" + provider + "\"\nbase_url = \"" +
                        baseURL + "\"\n\n[pi]\nbinary = \"" + agent +
                        "\"\ncoding_agent_dir = \"" + dir_.path() +
                        "/agent\"\n" + extra);
}

void ReviewRun::AgentScript(const std::string& script) {
  dir_.WriteFile("agent/fake-agent.script", script);
}

e2e::Outcome ReviewRun::Exec(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) const {
  e2e::Invocation inv;
  inv.args = {"--config", config_};
  inv.args.insert(inv.args.end(), args.begin(), args.end());
  inv.env = e2e::BaseEnv();
  // The caller's env entries come after the base environment and the token.
  inv.env.push_back(std::string("SCM_TOKEN=") + kToken);
  inv.env.insert(inv.env.end(), env.begin(), env.end());
  inv.cwd = dir_.path();
  inv.timeout = std::chrono::seconds(60);
  return e2e::RunBinary(e2e::AgentBinary(), inv);
}

}  // namespace ci_test
