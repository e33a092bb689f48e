#include "sdk/platform/process_stats.h"

// clang-format off
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

namespace sdk::platform {
namespace {

std::optional<long long> threadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = GetCurrentProcessId();
  long long n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == self) ++n;
  CloseHandle(snap);
  return n > 0 ? std::optional<long long>(n) : std::nullopt;
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats s;
  PROCESS_MEMORY_COUNTERS memory{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory))
    s.residentBytes = static_cast<long long>(memory.WorkingSetSize);
  // A process always holds handles; none counted means the system does not count them (wine).
  if (DWORD handles = 0; GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0) s.openDescriptors = handles;
  s.threads = threadCount();
  return s;
}

}  // namespace sdk::platform
