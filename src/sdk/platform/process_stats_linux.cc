/*
 * Gathers the figures from /proc/self, each one independently, so one that is missing leaves the
 * others intact.
 */
#include "sdk/platform/process_stats.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace sdk::platform {
namespace {

std::optional<long long> statusField(const char* field) {
  std::ifstream in("/proc/self/status");
  // The colon keeps a longer field name from matching. stoll then skips the blanks and stops at
  // the unit, so "VmRSS:   1234 kB" gives 1234.
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
  return std::nullopt;
}

std::optional<long long> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  long long n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;  // the directory being read
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats s;
  // The kernel's kB here are units of 1,024 bytes: 1234 becomes 1,263,616.
  if (auto kib = statusField("VmRSS")) s.residentBytes = *kib * 1024;
  s.openDescriptors = openDescriptors();
  s.threads = statusField("Threads");
  return s;
}

}  // namespace sdk::platform
