/*
 * Reports physical memory, capped at what size_t can hold, and no cgroup limit.
 */
#include "sdk/platform/memory_size.h"

#include <windows.h>

#include <cstdint>

namespace sdk::platform {

size_t physicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the size is filled in beforehand.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(status.ullTotalPhys);
}

std::optional<std::string> cgroupMemoryMax() { return std::nullopt; }

}  // namespace sdk::platform
