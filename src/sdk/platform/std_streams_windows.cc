#include "sdk/platform/std_streams.h"

#include <windows.h>

#include <cstdio>

namespace sdk::platform {
namespace {

// The system handles, not the C library's descriptors: no text-mode translation, no buffering.
bool writeAll(DWORD which, std::string_view data) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool writeToStdout(std::string_view data) { return writeAll(STD_OUTPUT_HANDLE, data); }
bool writeToStderr(std::string_view data) { return writeAll(STD_ERROR_HANDLE, data); }

void writeToStderrWithoutWaiting(std::string_view data) { writeAll(STD_ERROR_HANDLE, data); }

void discardStdout() {
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (null == INVALID_HANDLE_VALUE) return;
  // Closes the C library's stdout and with it the host's pipe, as dup2 does on Linux.
  std::freopen("NUL", "w", stdout);
  SetStdHandle(STD_OUTPUT_HANDLE, null);
}

}  // namespace sdk::platform
