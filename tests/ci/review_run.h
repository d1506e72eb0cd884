// One run of the built binary against a fake server in a scratch folder of
// its own, with the scripted agent saying what the test wants, and the
// agent's side of that script. Shared by the CI tests; one thread per run.
#ifndef ORVIK_TESTS_CI_REVIEW_RUN_H_
#define ORVIK_TESTS_CI_REVIEW_RUN_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace ci_test {

// One finding as the agent reports it.
nlohmann::json AgentFinding(const std::string& severity,
                            const std::string& category,
                            const std::string& path, const std::string& title,
                            const std::string& nearText,
                            const std::string& fix = "Fix it.");

// A fake-agent script: the overview, then one phase result per entry of
// `files` (in the order of the change's files), then the cross-file result.
std::string AgentScript(const std::vector<std::vector<nlohmann::json>>& files,
                        const std::vector<nlohmann::json>& crossFile);

// What the agent says about the Forgejo pull request of
// tests/e2e/testdata/forgejo (src/cart.go, deploy/run.sh, docs/notes.md):
// one validated finding of every severity on a line, a second low one whose
// near text matches nothing (so it has no line) and one with the invalid
// severity "High".
std::string EverySeverityScript();

class ReviewRun {
 public:
  ReviewRun();

  // Writes the TOML file (provider, base URL, the agent program, by default
  // the fake agent, `extra` TOML appended); the token comes from the
  // environment.
  void Configure(const std::string& provider, const std::string& baseURL,
                 const std::string& extra = "",
                 const std::string& agent = FAKE_AGENT_PATH);
  void AgentScript(const std::string& script);
  // Runs the binary with "--config <file>" and `args` in the scratch folder;
  // `env` is added to the base environment.
  e2e::Outcome Exec(const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) const;

  const e2e::TempDir& dir() const { return dir_; }
  static const char kToken[];

 private:
  e2e::TempDir dir_;
  std::string config_;
};

}  // namespace ci_test

#endif  // ORVIK_TESTS_CI_REVIEW_RUN_H_
