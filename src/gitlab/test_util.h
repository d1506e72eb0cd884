// Shared set-up of the GitLab client tests: a fake server on 127.0.0.1, a
// client pointed at it with a fast pacer, and the documented answers.
#ifndef ORVIK_GITLAB_TEST_UTIL_H_
#define ORVIK_GITLAB_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "fake_gitlab.h"
#include "gitlab/client.h"

namespace gitlab::testing {

inline constexpr char kProject[] = "group/sub/project";
inline constexpr char kEscapedProject[] = "group%2Fsub%2Fproject";

// One of GitLab's documented example answers, byte for byte.
inline std::string Doc(const std::string& name) {
  return fakes::ReadFileOrDie(std::string(ORVIK_SOURCE_DIR) +
                              "/src/gitlab/testdata/api-docs/" + name);
}

inline fakes::GitLabReply Reply(std::string body, int status = 200) {
  return fakes::GitLabReply{status, std::move(body), {}, "application/json"};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A token with blanks around it must be sent trimmed.
    auto client = NewClientFromConfig(
        Config{server_.BaseURL() + "/", "  tok-123 ", 60000, nullptr});
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }
  void TearDown() override {
    client_->Close();
    server_.Stop();
  }

  // "/api/v4/projects/group%2Fsub%2Fproject/merge_requests/<iid><suffix>"
  static std::string MR(int64_t iid, const std::string& suffix = "") {
    return std::string("/api/v4/projects/") + kEscapedProject +
           "/merge_requests/" + std::to_string(iid) + suffix;
  }
  std::string URL(const std::string& target) const {
    return server_.BaseURL() + target;
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      out.push_back(r.method + " " + r.target);
    }
    return out;
  }
  models::MergeRequest MergeRequest(int64_t iid) const {
    models::MergeRequest mr;
    mr.ProjectID = kProject;
    mr.IID = iid;
    return mr;
  }

  fakes::FakeGitLab server_;
  std::unique_ptr<Client> client_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace gitlab::testing

#endif  // ORVIK_GITLAB_TEST_UTIL_H_
