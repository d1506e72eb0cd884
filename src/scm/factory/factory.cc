/*
 * Maps the configured provider name to a GitLab or Forgejo client. It first turns the configured
 * pause between requests into a per-minute rate for the shared transport settings.
 */
#include "scm/factory/factory.h"

#include <algorithm>
#include <string>

#include "base/quote.h"
#include "base/text.h"
#include "forgejo/client.h"
#include "gitlab/client.h"
#include "scm/transport.h"

namespace factory {

base::Result<std::unique_ptr<scm::Client>> NewClient(
    const config::SCMConfig& cfg, std::chrono::milliseconds requestInterval) {
  const std::string provider = base::ToLower(base::TrimSpace(cfg.Provider));
  // 0 leaves the clients' default of 60 per minute.
  const int perMinute =
      requestInterval.count() > 0
          ? static_cast<int>(std::max<long long>(
                1, std::chrono::milliseconds(std::chrono::minutes(1)) /
                       requestInterval))
          : 0;
  // The retry count is not passed on: the transport's attempt count is fixed.
  scm::TransportConfig settings{.BaseURL = cfg.BaseURL,
                                .Token = cfg.Token,
                                .RequestsPerMinute = perMinute,
                                .HTTPClient = nullptr};
  if (provider == scm::kGitLab) {
    auto client = gitlab::NewClientFromConfig(std::move(settings));
    // A client that cannot be built fails with its own error, unchanged.
    if (!client) return base::Fail(client.error());
    return std::unique_ptr<scm::Client>(std::move(*client));
  }
  if (provider == scm::kForgejo) {
    auto client = forgejo::NewClientFromConfig(std::move(settings));
    if (!client) return base::Fail(client.error());
    return std::unique_ptr<scm::Client>(std::move(*client));
  }
  // The message quotes the trimmed, lower-cased name, and the error wraps ErrUnsupportedProvider
  // so callers can match it with Is.
  return base::Fail(base::Error("unsupported provider " +
                                    base::Quote(provider) + ": " +
                                    scm::ErrUnsupportedProvider.message(),
                                scm::ErrUnsupportedProvider));
}

}  // namespace factory
