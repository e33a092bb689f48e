#include "sdk/platform/pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace sdk::platform {

size_t pageSize() {
  static const auto size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void* mapPages(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmapPages(void* p, size_t bytes) { munmap(p, bytes); }

void* mapAlignedPages(size_t bytes, size_t align) {
  if (bytes > SIZE_MAX - align) return nullptr;
  void* raw = mapPages(bytes + align);
  if (raw == nullptr) return nullptr;
  const auto rawStart = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (rawStart + align - 1) & ~(uintptr_t{align} - 1);
  if (start > rawStart) munmap(raw, start - rawStart);
  const uintptr_t tail = rawStart + bytes + align - (start + bytes);
  if (tail > 0) munmap(reinterpret_cast<void*>(start + bytes), tail);
  return reinterpret_cast<void*>(start);
}

void adviseHugePages(void* start, size_t bytes) {
#ifdef MADV_HUGEPAGE
  madvise(start, bytes, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

void discardPages(void* start, size_t bytes) { madvise(start, bytes, MADV_DONTNEED); }

void mapBlocksAbove(size_t bytes) {
#ifdef M_MMAP_THRESHOLD
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

}  // namespace sdk::platform
