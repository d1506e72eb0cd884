#include "bench/heap_tracker.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench {
namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void Track(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  size_t now = g_live += malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

size_t HeapInUse() { return g_live.load(); }

size_t ResetHeapPeak() {
  size_t now = g_live.load();
  g_peak = now;
  return now;
}

size_t HeapPeak() { return g_peak.load(); }

}  // namespace bench

// In this file so that a benchmark which asks for the counts also links the
// replacements.
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  bench::Track(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  bench::g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
