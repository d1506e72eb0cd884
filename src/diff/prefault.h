// Prefaulting of memory that is about to be written. On a virtual machine the
// first touch of a fresh page costs about 10-15 us, and a large diff's line
// array spans tens of thousands of pages; populating them a chunk at a time
// with one system call costs about half as much as faulting them one by one.
// The contents are never changed. Stateless or per-caller; thread-safe.
#ifndef ORVIK_DIFF_PREFAULT_H_
#define ORVIK_DIFF_PREFAULT_H_

#include <algorithm>
#include <cstddef>
#include <vector>

namespace diff {

// Populates the pages that hold [begin, begin + bytes) for writing. A hint:
// failures (an older kernel, no memory) are ignored and leave ordinary faults.
void PrefaultForWrite(const void* begin, size_t bytes);

// Populates a vector's reserved storage a chunk ahead of the elements being
// appended, never beyond its capacity.
class WriteAhead {
 public:
  static constexpr size_t kChunkBytes = size_t{1} << 20;

  // Call before appending to `v`.
  template <typename T>
  void Before(const std::vector<T>& v) {
    const size_t index = v.size();
    if (v.data() == data_ && index < next_) return;
    data_ = v.data();
    const size_t end = std::min(
        v.capacity(), index + std::max<size_t>(1, kChunkBytes / sizeof(T)));
    if (end > index)
      PrefaultForWrite(v.data() + index, (end - index) * sizeof(T));
    next_ = end;
  }

 private:
  const void* data_ = nullptr;
  size_t next_ = 0;  // first element not yet populated
};

}  // namespace diff

#endif  // ORVIK_DIFF_PREFAULT_H_
