#include "common/memory/huge_pages.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/platform/pages.h"

namespace common::memory {
namespace {

constexpr uintptr_t kHugePageAlign = uintptr_t{2} << 20;  // x86-64 and ARM with 4 KiB base pages

uintptr_t pageSize() { return sdk::platform::pageSize(); }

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

void advise(void* start, size_t bytes) {
  if (largeBufferPages() == PageSize::Huge) {
    sdk::platform::adviseHugePages(start, bytes);
  } else {
    sdk::platform::adviseBasePages(start, bytes);
  }
}

}  // namespace

PageSize choosePageSize(const char* setting, bool hostReclaimsFreedPages) {
  const std::string_view chosen = setting ? setting : "";
  if (chosen == "on") return PageSize::Huge;
  if (chosen == "off") return PageSize::Base;
  return hostReclaimsFreedPages ? PageSize::Base : PageSize::Huge;
}

PageSize largeBufferPages() {
  static const PageSize chosen =
      choosePageSize(std::getenv("ZK_HUGE_PAGES"), sdk::platform::hostReclaimsFreedPages());
  return chosen;
}

void mapLargeBlocksAlone() { sdk::platform::mapBlocksAbove(kHugePageBytes); }

size_t wholeHugePagesCapacity(size_t bytes) {
  // The block is capacity + 1 bytes (the terminating NUL) after the allocator's 16 bytes.
  constexpr size_t kOverhead = 16 + 1;
  if (bytes < kHugePageBytes || bytes > SIZE_MAX - kHugePageAlign - kOverhead) return bytes;
  return roundUp(bytes + kOverhead, kHugePageAlign) - kOverhead;
}

void adviseHugePages(const void* start, size_t bytes) {
  if (bytes < kHugePageBytes) return;
  const auto [begin, end] = innerRange(start, bytes, pageSize());
  if (end > begin) advise(reinterpret_cast<void*>(begin), end - begin);
}

void releaseHugePages(void* start, size_t bytes) {
  const auto [begin, end] = innerRange(start, bytes, kHugePageAlign);
  if (end > begin) sdk::platform::discardPages(reinterpret_cast<void*>(begin), end - begin);
}

namespace detail {

void* mapLarge(size_t bytes) {
  const uintptr_t length = mappedLength(bytes);
  // Starts on a huge page where the system can align it, so that the hint covers all of it.
  if (length < bytes) return nullptr;
  void* p = sdk::platform::mapAlignedPages(length, kHugePageAlign);
  if (p != nullptr) advise(p, length);
  return p;
}

void unmapLarge(void* p, size_t bytes) { sdk::platform::unmapPages(p, mappedLength(bytes)); }

}  // namespace detail
}  // namespace common::memory
