// Test helpers: a scripted fake agent (tests/fakes/fake_agent.cc) in a
// temporary folder, and the client settings that run it.
#ifndef ORVIK_PI_TEST_AGENT_H_
#define ORVIK_PI_TEST_AGENT_H_

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pi/rpc_client.h"

namespace pi::testing {

class ScriptedAgent {
 public:
  // "$DIR" in `script` stands for the agent's temporary folder.
  explicit ScriptedAgent(std::string script) {
    char tmpl[] = "/tmp/orvik-pi-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (size_t at; (at = script.find("$DIR")) != std::string::npos;)
      script.replace(at, 4, dir_);
    std::ofstream(dir_ + "/script") << script;
  }
  ~ScriptedAgent() { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  Config MakeConfig() const {
    Config cfg;
    cfg.BinaryPath = FAKE_AGENT_PATH;
    cfg.Args = {"--mode", "rpc"};
    cfg.StopTimeout = std::chrono::seconds(5);
    cfg.Env = std::vector<std::string>{"FAKE_AGENT_SCRIPT=" + Path("script"),
                                       "FAKE_AGENT_LOG=" + Path("prompts.log")};
    return cfg;
  }

 private:
  std::string dir_;
};

// True once `pid` is gone, reaped included (a zombie still counts as there).
inline bool ProcessGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// True once `pid` no longer runs: gone, or a zombie waiting for a parent
// that is not us (an orphan's reaping is up to PID 1).
inline bool ProcessDead(pid_t pid) {
  if (ProcessGone(pid)) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() &&
         text[paren + 2] == 'Z';
}

inline bool EventuallyTrue(const auto& pred, std::chrono::milliseconds limit =
                                                 std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace pi::testing

#endif  // ORVIK_PI_TEST_AGENT_H_
