/*
 * Checks how lists are chosen for a path: which lists a path gets and in what order, how many
 * items each has, the exact texts at each list's ends, that results are not shared between calls,
 * and that keyword and build-name matching is case-sensitive.
 */
#include "review/checklist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace review {
namespace {

struct Case {
  std::string path;
  std::vector<std::string> categories;  // in order, one entry per list
};

// Collapses runs of equal categories into one entry, so 12 general items followed by 10 go items
// become {"general", "go"}.
std::vector<std::string> listOrder(const std::vector<ChecklistItem>& items) {
  std::vector<std::string> order;
  for (const ChecklistItem& item : items) {
    if (order.empty() || order.back() != item.Category) {
      order.push_back(item.Category);
    }
  }
  return order;
}

TEST(ChecklistTest, ChoosesListsFromThePathAlone) {
  // A dot in a directory or before a trailing slash gives no extension, and ".env" counts as a
  // config extension. Keyword hits such as "key" in "keyboard" add security, while a capital
  // letter defeats both extension and keyword matching.
  const std::vector<Case> cases = {
      {"README.md", {"general"}},
      {"cmd/server.go", {"general", "go"}},
      {"scripts/deploy.sh", {"general", "shell"}},
      {"run.bash", {"general", "shell"}},
      {"config.yaml", {"general", "config"}},
      {".env", {"general", "config"}},
      {"Makefile", {"general", "build"}},
      {"web/package.json", {"general", "config", "build"}},
      {"internal/auth/token.go", {"general", "go", "security"}},
      {"secrets/package.json", {"general", "config", "build", "security"}},
      {"MAIN.GO", {"general"}},
      {"Dockerfile.prod", {"general"}},
      {"docs/keyboard.md", {"general", "security"}},
      {"src/Auth.go", {"general", "go"}},
      {"app.d/run", {"general"}},
      {"conf.d/", {"general"}},
      {"tools/CMakeLists.txt/", {"general", "build"}},
      {"", {"general"}},
  };
  // Item count of each list; a case's expected size is the sum over its categories, for example
  // general plus go gives 12 + 10 = 22.
  const std::map<std::string, size_t> sizes = {
      {"general", 12}, {"go", 10},   {"shell", 8},
      {"config", 7},   {"build", 6}, {"security", 6}};
  for (const Case& c : cases) {
    std::vector<ChecklistItem> items = ForFile(c.path);
    EXPECT_EQ(listOrder(items), c.categories) << c.path;
    size_t want = 0;
    for (const std::string& cat : c.categories) want += sizes.at(cat);
    EXPECT_EQ(items.size(), want) << c.path;
  }
}

TEST(ChecklistTest, ItemTextsAtTheEdgesOfEachList) {
  // Thirty-one items: general at 0 to 11, config at 12 to 18, build at 19 to 24, security at 25 to
  // 30.
  std::vector<ChecklistItem> items = ForFile("secrets/package.json");
  ASSERT_EQ(items.size(), 31u);
  EXPECT_EQ(items[0].Item, "Read the full file, not only the diff");
  EXPECT_EQ(items[11].Item,
            "If changed behavior lacks unit tests, report it as a finding");
  EXPECT_EQ(items[12].Item, "New fields are parsed");
  EXPECT_EQ(items[18].Item, "Documentation matches implementation");
  EXPECT_EQ(items[19].Item, "Makefile variables are defined");
  EXPECT_EQ(items[24].Item, "CI behavior matches local build behavior");
  EXPECT_EQ(items[25].Item, "Credentials are protected");
  EXPECT_EQ(items[30].Item,
            "Dependencies are appropriate and not obviously vulnerable");

  // A language list starts at index 12, right after the twelve general items.
  std::vector<ChecklistItem> go = ForFile("x.go");
  EXPECT_EQ(go[12].Item, "Sentinel errors use errors.Is or errors.As");
  EXPECT_EQ(go[21].Item, "Tests cover new behavior");
  std::vector<ChecklistItem> sh = ForFile("x.sh");
  EXPECT_EQ(sh[12].Item, "Variables are quoted");
  EXPECT_EQ(sh[19].Item, "Invalid Bash syntax is avoided");
}

TEST(ChecklistTest, EveryCallReturnsAFreshList) {
  std::vector<ChecklistItem> first = ForFile("a.go");
  // Changing a returned item must not show in the next result.
  first[0].Item = "changed";
  EXPECT_EQ(ForFile("a.go")[0].Item, "Read the full file, not only the diff");
}

TEST(ChecklistTest, SecurityKeywordsAreCaseSensitiveSubstrings) {
  EXPECT_TRUE(isSecuritySensitive("docs/author.md"));
  // "monkey" holds "key", and "access_log" holds "access".
  EXPECT_TRUE(isSecuritySensitive("zoo/monkey.txt"));
  EXPECT_TRUE(isSecuritySensitive("net/access_log"));
  // No lowercase keyword appears anywhere in this path.
  EXPECT_FALSE(isSecuritySensitive("src/AUTH/Token.go"));
  EXPECT_FALSE(isBuildFile("makefile"));
  EXPECT_TRUE(isBuildFile("BUILD.bazel"));
}

}  // namespace
}  // namespace review
