#include "cmd/install_layout.h"

#include <filesystem>
#include <system_error>

namespace cmd {
namespace {

namespace fs = std::filesystem;

constexpr char kExtensionFile[] = "pr-review.ts";

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string InstalledExtensionDir(const std::string& exePath) {
  if (exePath.empty()) return "";
  // The install rules give the data folder relative to the binary's folder
  // (for the usual layout "../share/orvik-review-agent").
  fs::path dir =
      (fs::path(exePath).parent_path() / ORVIK_DATA_DIR_FROM_BIN / "extensions")
          .lexically_normal();
  if (!IsFile(dir / kExtensionFile)) return "";
  return dir.string();
}

std::string SelfExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

bool HasExtensionIn(const std::string& dir) {
  return !dir.empty() && IsFile(fs::path(dir) / "extensions" / kExtensionFile);
}

}  // namespace cmd
