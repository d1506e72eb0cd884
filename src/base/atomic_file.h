// Whole-file writes that readers never see half done: the data goes to a
// temporary file in the target's folder, which then replaces the target in
// one rename. A failed or short write leaves any previous file as it was.
// Stateless; calls on different paths may run on different threads.
#ifndef ORVIK_BASE_ATOMIC_FILE_H_
#define ORVIK_BASE_ATOMIC_FILE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Replaces `path` with `data`. The new file gets mode 0666 less the umask,
// like a file created in place. Errors read "<what> <path>: <system
// message>" ("create /tmp/x/report.json: no such file or directory").
Status WriteFileAtomic(const std::string& path, std::string_view data);

// Fails with WriteFileAtomic's error when a file could not be created in
// the folder of `path` right now (missing folder, no permission, read-only
// file system), so that a long run can stop before doing its work. Leaves
// nothing behind.
Status CheckCanWriteFile(const std::string& path);

}  // namespace base

#endif  // ORVIK_BASE_ATOMIC_FILE_H_
