/*
 * Runs WriteFileAtomic and CheckCanWriteFile inside a fresh temporary folder per test. The tests
 * check the written bytes and the permission bits under a chosen umask. They also check the exact
 * error texts, and list the folder to confirm that no temporary file remains after success or
 * failure.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "atomic-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX part in place, so the string's own buffer is passed.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Names in the folder, to see that no temporary file stays behind.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesTheFileWithModeFromTheUmask) {
  const std::string path = (dir_ / "report.json").string();
  // The old content is longer than the new data, so leftover bytes would show through if the new
  // data were written over it without truncation.
  std::ofstream(path) << "an older, longer report that must not shine through";
  // The umask is process-wide and is restored right after the call; 0666 less 022 gives the
  // expected 0644.
  mode_t old = ::umask(022);
  Status st = WriteFileAtomic(path, "[]\n");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(path), "[]\n");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.json"});
}

TEST_F(AtomicFileTest, FailuresNameThePathAndLeaveNothingBehind) {
  const std::string missing = (dir_ / "no-such-folder" / "r.json").string();
  for (auto check :
       {WriteFileAtomic(missing, "x"), CheckCanWriteFile(missing)}) {
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message(),
              "create " + missing + ": no such file or directory");
  }
  // The rename fails when a folder holds the name: the temporary file goes.
  fs::create_directory(dir_ / "taken");
  Status st = WriteFileAtomic((dir_ / "taken").string(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "replace " + (dir_ / "taken").string() + ": is a directory");
  // Only the folder remains, so the temporary file was removed after the failed rename.
  EXPECT_EQ(Entries(), std::vector<std::string>{"taken"});
}

TEST_F(AtomicFileTest, CheckLeavesTheFolderAsItWas) {
  const std::string path = (dir_ / "later.json").string();
  ASSERT_TRUE(CheckCanWriteFile(path));
  // The check creates a temporary file and removes it again, so the folder stays empty.
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace base
