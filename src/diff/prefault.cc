#include "diff/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace diff {

void PrefaultForWrite(const void* begin, size_t bytes) {
  if (bytes == 0) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Widened to whole pages: each page holds some of the caller's bytes, so
  // each is mapped, and populating leaves every byte as it was.
  const uintptr_t first = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
  const uintptr_t last =
      (reinterpret_cast<uintptr_t>(begin) + bytes + page - 1) & ~(page - 1);
  (void)madvise(reinterpret_cast<void*>(first), last - first,
                MADV_POPULATE_WRITE);
}

}  // namespace diff
