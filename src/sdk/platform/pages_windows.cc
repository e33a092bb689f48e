#include "sdk/platform/pages.h"

#include <windows.h>

#include <cstdint>

namespace sdk::platform {

size_t pageSize() {
  static const size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return size;
}

void* mapPages(size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void unmapPages(void* p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

// A reservation cannot be given back in part: reserve enough to find an aligned start, give it all
// back and take the aligned part at once. Another thread may take that range in between, so a few
// tries, then the system's own alignment.
void* mapAlignedPages(size_t bytes, size_t align) {
  if (bytes > SIZE_MAX - align) return nullptr;
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* probe = VirtualAlloc(nullptr, bytes + align, MEM_RESERVE, PAGE_NOACCESS);
    if (probe == nullptr) return nullptr;
    const auto start = (reinterpret_cast<uintptr_t>(probe) + align - 1) & ~(uintptr_t{align} - 1);
    VirtualFree(probe, 0, MEM_RELEASE);
    if (void* p = VirtualAlloc(reinterpret_cast<void*>(start), bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)) return p;
  }
  return mapPages(bytes);
}

void adviseHugePages(void*, size_t) {}
void adviseBasePages(void*, size_t) {}

// Hyper-V can take guest memory back too, but large pages are not used here either way.
bool hostReclaimsFreedPages() { return false; }

void discardPages(void*, size_t) {}

void mapBlocksAbove(size_t) {}

}  // namespace sdk::platform
