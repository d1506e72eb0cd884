// Creates the provider client that a run reads and posts through, from the
// SCM settings. Stateless; callable from any thread.
#ifndef ORVIK_SCM_FACTORY_FACTORY_H_
#define ORVIK_SCM_FACTORY_FACTORY_H_

#include <chrono>
#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "scm/types.h"

namespace factory {

// A GitLab or Forgejo client for `cfg.Provider` (trimmed, any case) with the
// clients' default request rate and HTTP timeout. Any other provider fails
// with "unsupported provider %q: provider must be ..."; a client that cannot
// be built fails with its own error, unchanged. The caller closes the client.
// A positive `requestInterval` replaces the default pause between requests
// (tests use it; it is rounded to whole requests per minute).
base::Result<std::unique_ptr<scm::Client>> NewClient(
    const config::SCMConfig& cfg,
    std::chrono::milliseconds requestInterval = {});

}  // namespace factory

#endif  // ORVIK_SCM_FACTORY_FACTORY_H_
