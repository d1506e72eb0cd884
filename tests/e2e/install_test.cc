// The binary in an installed layout (<prefix>/bin/orvik-review-agent beside
// <prefix>/share/orvik-review-agent/extensions/pr-review.ts) uses that
// extension when no extension folder is configured; a configured folder, or
// the extension in the coding-agent folder, still comes first, and the
// build-tree binary, which has nothing installed beside it, is unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const char kForgejoURL[] = "http://127.0.0.1:9/acme/widgets/pulls/12";

// The --extension value in the "Pi config:" progress line; "" when the
// argument list has none, "?" when the line is missing.
std::string ExtensionArg(const Outcome& o) {
  for (const std::string& m : o.LogMessages()) {
    if (!m.starts_with("Pi config: ")) continue;
    const std::string flag = "--extension ";
    size_t at = m.find(flag);
    if (at == std::string::npos) return "";
    at += flag.size();
    return m.substr(at, m.find_first_of(" ]", at) - at);
  }
  return "?";
}

TEST(InstalledBinaryTest, FindsTheExtensionInstalledBesideIt) {
  TempDir dir;
  const std::string installed =
      dir.MakeDir("prefix/share/orvik-review-agent/extensions");
  dir.WriteFile("prefix/share/orvik-review-agent/extensions/pr-review.ts",
                "// extension\n");
  dir.MakeDir("prefix/bin");
  const std::string binary = dir.path() + "/prefix/bin/orvik-review-agent";
  fs::copy_file(AgentBinary(), binary);
  const std::string with_ext = dir.MakeDir("agent-with-ext");
  dir.WriteFile("agent-with-ext/extensions/pr-review.ts", "// own\n");
  const std::string without_ext = dir.MakeDir("agent-without-ext");

  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> env;
    std::string want;  // the --extension value; "" for none
  } cases[] = {
      {"nothing configured", binary, {}, installed + "/pr-review.ts"},
      {"configured folder",
       binary,
       {"PI_EXTENSION_DIR=/ext"},
       "/ext/pr-review.ts"},
      {"coding-agent folder with the extension",
       binary,
       {"PI_CODING_AGENT_DIR=" + with_ext},
       with_ext + "/extensions/pr-review.ts"},
      {"coding-agent folder without it",
       binary,
       {"PI_CODING_AGENT_DIR=" + without_ext},
       installed + "/pr-review.ts"},
      {"build tree, nothing configured", AgentBinary(), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation inv;
    inv.args = {"--config", "", "--pr", kForgejoURL};
    inv.env = BaseEnv();
    inv.env.push_back("SCM_BASE_URL=http://127.0.0.1:9");
    inv.env.push_back("SCM_TOKEN=t");
    inv.env.insert(inv.env.end(), c.env.begin(), c.env.end());
    inv.cwd = dir.path();
    // Nobody listens on port 9: the run fails at its first request, after
    // the agent's settings are logged.
    Outcome o = RunBinary(c.program, inv);
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_EQ(ExtensionArg(o), c.want) << o.err;
  }
}

}  // namespace
}  // namespace e2e
