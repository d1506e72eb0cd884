// Where an installed orvik-review-agent finds the files installed with it.
// `cmake --install` (and the Debian package) put the binary in <prefix>/bin
// and the review extension in <prefix>/share/orvik-review-agent/extensions;
// the binary finds that folder from its own path. A binary run from the
// build tree has no such folder beside it. Stateless; any thread.
#ifndef ORVIK_CMD_INSTALL_LAYOUT_H_
#define ORVIK_CMD_INSTALL_LAYOUT_H_

#include <string>

namespace cmd {

// The extension folder installed with the executable at `exePath`, when it
// holds pr-review.ts; empty otherwise.
std::string InstalledExtensionDir(const std::string& exePath);

// The running executable's own path (/proc/self/exe), empty when unknown.
std::string SelfExecutablePath();

// True when `dir` (not empty) has an extensions/pr-review.ts.
bool HasExtensionIn(const std::string& dir);

}  // namespace cmd

#endif  // ORVIK_CMD_INSTALL_LAYOUT_H_
