/*
 * Reads physical memory from sysconf and the cgroup limit as raw text, leaving its parsing to the
 * caller.
 */
#include "sdk/platform/memory_size.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace sdk::platform {

size_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  // Multiplied in 64 bits so a 32-bit size_t cannot wrap: 2,097,152 pages of 4,096 bytes make 8
  // GiB, which is then capped.
  const auto bytes = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
  return bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bytes);
}

std::optional<std::string> cgroupMemoryMax() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace sdk::platform
