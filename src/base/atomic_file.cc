#include "base/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace base {
namespace {

Error SysError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, base::ErrnoText(err)));
}

// An open temporary file beside the target; removed again unless released.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) (void)::close(fd_);
    if (!name_.empty()) (void)::unlink(name_.c_str());
  }

  // Creates "<path>.tmp-<pid>-<n>" with O_EXCL: the kernel applies the
  // umask to 0666, which mkstemp would not.
  Status Create(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    const auto seed = static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name =
          fmt::format("{}.tmp-{}-{:x}", path, ::getpid(), seed + counter++);
      int fd =
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        name_ = std::move(name);
        return Ok();
      }
      if (errno != EEXIST) return Fail(SysError("create", path, errno));
    }
    return Fail(SysError("create", path, EEXIST));
  }

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // Closes the descriptor; the close error counts, since NFS reports late
  // write failures there.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  // The file now lives under another name: do not remove it.
  void Release() { name_.clear(); }

 private:
  int fd_ = -1;
  std::string name_;
};

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  TempFile tmp;
  if (auto st = tmp.Create(path); !st) return st;
  if (int err = WriteAll(tmp.fd(), data); err != 0) {
    return Fail(SysError("write", path, err));
  }
  // The rename must not reach the disk before the data does.
  if (::fsync(tmp.fd()) != 0) return Fail(SysError("write", path, errno));
  if (int err = tmp.Close(); err != 0) {
    return Fail(SysError("write", path, err));
  }
  if (::rename(tmp.name().c_str(), path.c_str()) != 0) {
    return Fail(SysError("replace", path, errno));
  }
  tmp.Release();
  return Ok();
}

Status CheckCanWriteFile(const std::string& path) {
  TempFile tmp;
  return tmp.Create(path);
}

}  // namespace base
