// Heap accounting for benchmarks that report peak memory. Linking the
// orvik_heap_tracker library replaces the program's global operator new and
// delete with versions that count the usable size of every live block.
// Thread-safe; the counts cover all threads.
#ifndef ORVIK_TESTS_BENCH_HEAP_TRACKER_H_
#define ORVIK_TESTS_BENCH_HEAP_TRACKER_H_

#include <cstddef>

namespace bench {

// Bytes in use now.
size_t HeapInUse();
// Starts a new peak from the bytes in use now, and returns them.
size_t ResetHeapPeak();
// The most bytes in use since the last ResetHeapPeak().
size_t HeapPeak();

}  // namespace bench

#endif  // ORVIK_TESTS_BENCH_HEAP_TRACKER_H_
