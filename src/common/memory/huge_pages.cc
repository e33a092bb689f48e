#include "common/memory/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace common::memory {
namespace {

constexpr uintptr_t kHugePageAlign = uintptr_t{2} << 20;  // x86-64 and ARM with 4 KiB base pages

uintptr_t pageSize() {
  static const auto size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uintptr_t roundUp(uintptr_t v, uintptr_t to) { return (v + to - 1) & ~(to - 1); }

// The part of [start, start + bytes) made of whole blocks of `align` bytes (a power of two); empty
// when end <= begin.
struct AlignedRange {
  uintptr_t begin, end;
};
AlignedRange innerRange(const void* start, size_t bytes, uintptr_t align) {
  const auto first = reinterpret_cast<uintptr_t>(start);
  return {roundUp(first, align), (first + bytes) & ~(align - 1)};
}

// Whole huge pages: a partly mapped 2 MiB range would get 4 KiB pages.
uintptr_t mappedLength(size_t bytes) { return roundUp(bytes, kHugePageAlign); }

}  // namespace

void mapLargeBlocksAlone() {
#ifdef M_MMAP_THRESHOLD
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHugePageBytes));
#endif
}

size_t wholeHugePagesCapacity(size_t bytes) {
  // The block is capacity + 1 bytes (the terminating NUL) after the allocator's 16 bytes.
  constexpr size_t kOverhead = 16 + 1;
  if (bytes < kHugePageBytes || bytes > SIZE_MAX - kHugePageAlign - kOverhead) return bytes;
  return roundUp(bytes + kOverhead, kHugePageAlign) - kOverhead;
}

void adviseHugePages(const void* start, size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes < kHugePageBytes) return;
  const auto [begin, end] = innerRange(start, bytes, pageSize());
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

void releaseHugePages(void* start, size_t bytes) {
  const auto [begin, end] = innerRange(start, bytes, kHugePageAlign);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

namespace detail {

void* mapLarge(size_t bytes) {
  const uintptr_t length = mappedLength(bytes);
  // Over-map by one huge page, then unmap the ends, so that the block starts on a huge page.
  if (length < bytes || length > SIZE_MAX - kHugePageAlign) return nullptr;
  void* raw = mmap(nullptr, length + kHugePageAlign, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto rawStart = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = roundUp(rawStart, kHugePageAlign);
  if (start > rawStart) munmap(raw, start - rawStart);
  const uintptr_t tail = rawStart + length + kHugePageAlign - (start + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(start + length), tail);
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(start);
}

void unmapLarge(void* p, size_t bytes) { munmap(p, mappedLength(bytes)); }

}  // namespace detail
}  // namespace common::memory
