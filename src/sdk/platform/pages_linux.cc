#include "sdk/platform/pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

// Both hints come with transparent huge pages (Linux 2.6.38); systems without them have neither.
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
void adviseHugePages(void* start, size_t bytes) { madvise(start, bytes, MADV_HUGEPAGE); }
void adviseBasePages(void* start, size_t bytes) { madvise(start, bytes, MADV_NOHUGEPAGE); }
#else
void adviseHugePages(void*, size_t) {}
void adviseBasePages(void*, size_t) {}
#endif

namespace {
bool reportsFreePages(std::string_view features) {
  // The device's feature bits as '0'/'1' characters, bit 0 first; VIRTIO_BALLOON_F_REPORTING is 5.
  constexpr size_t kReportingBit = 5;
  return features.size() > kReportingBit && features[kReportingBit] == '1';
}
}  // namespace

bool hostReclaimsFreedPages() {
  // A virtio balloon driver bound to a device that offers free page reporting: the guest tells
  // the host which pages are free, and the host drops their backing.
  std::error_code error;
  const std::filesystem::path driver = "/sys/bus/virtio/drivers/virtio_balloon";
  for (const auto& entry : std::filesystem::directory_iterator(driver, error)) {
    if (entry.path().filename().string().rfind("virtio", 0) != 0) continue;
    std::ifstream in(entry.path() / "features");
    std::string features;
    if (std::getline(in, features) && reportsFreePages(features)) return true;
  }
  return false;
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
