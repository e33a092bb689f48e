#include "sdk/platform/pages.h"

#include <windows.h>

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

// A reservation cannot be given back in part, so the block keeps VirtualAlloc's 64 KiB alignment.
void* mapAlignedPages(size_t bytes, size_t) { return mapPages(bytes); }

void adviseHugePages(void*, size_t) {}

void discardPages(void*, size_t) {}

void mapBlocksAbove(size_t) {}

}  // namespace sdk::platform
