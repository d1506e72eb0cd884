/*
 * Checks that NewClient picks the client type by provider name whatever the spacing and case. It
 * also checks that unknown names and incomplete settings fail with the expected messages.
 */
#include "scm/factory/factory.h"

#include <gtest/gtest.h>

#include "forgejo/client.h"
#include "gitlab/client.h"

namespace factory {
namespace {

// These settings are complete enough for either provider; each failing case clears one field.
config::SCMConfig Settings(std::string provider) {
  config::SCMConfig cfg;
  cfg.Provider = std::move(provider);
  cfg.BaseURL = "https://scm.example";
  cfg.Token = "tok";
  return cfg;
}

TEST(NewClientTest, PicksTheProvidersClient) {
  auto gl = NewClient(Settings(" GitLab "));
  ASSERT_TRUE(gl) << gl.error().message();
  // dynamic_cast checks the concrete client behind the scm::Client pointer.
  EXPECT_NE(dynamic_cast<gitlab::Client*>(gl->get()), nullptr);
  (*gl)->Close();

  auto fj = NewClient(Settings("FORGEJO"));
  ASSERT_TRUE(fj) << fj.error().message();
  EXPECT_NE(dynamic_cast<forgejo::Client*>(fj->get()), nullptr);
  (*fj)->Close();
}

TEST(NewClientTest, Errors) {
  const std::pair<config::SCMConfig, std::string> cases[] = {
      {Settings(""),
       "unsupported provider \"\": provider must be \"gitlab\" or \"forgejo\""},
      {Settings(" GitHub "),
       "unsupported provider \"github\": provider must be "
       "\"gitlab\" or \"forgejo\""},
  };
  for (const auto& [cfg, want] : cases) {
    auto c = NewClient(cfg);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), want);
    // Checks that the sentinel error is wrapped, not only that the text matches.
    EXPECT_TRUE(c.error().Is(scm::ErrUnsupportedProvider));
  }

  config::SCMConfig noToken = Settings("gitlab");
  noToken.Token.clear();
  auto c = NewClient(noToken);
  ASSERT_FALSE(c);
  // The client's own error arrives as it is, without the unsupported-provider prefix.
  EXPECT_EQ(c.error().message(), "gitlab token is required");

  config::SCMConfig noURL = Settings("forgejo");
  noURL.BaseURL.clear();
  c = NewClient(noURL);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "forgejo base URL is required");
}

}  // namespace
}  // namespace factory
