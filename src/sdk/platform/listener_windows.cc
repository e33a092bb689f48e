#include "sdk/platform/listener.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace sdk::platform {
namespace {

// Winsock counts its users; gRPC starts it too. Kept for the life of the process.
bool startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

bool servesUnixSocket() { return false; }

bool loopbackPortFree(int port, std::string& error) {
  if (!startWinsock()) {
    error = "Winsock could not start";
    return false;
  }
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = std::system_category().message(WSAGetLastError());
    return false;
  }
  // Windows lets SO_REUSEADDR take a port another socket holds; ask for it alone instead.
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::closesocket(s);
  return bound;
}

int claimFileName(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
  CloseHandle(h);
  return 0;
}

std::string restrictToGroup(const std::string&, const std::string&) {
  return "PLUGIN_UNIX_SOCKET_GROUP: Unix sockets are not used on Windows";
}

void removeFile(const std::string& path) { std::remove(path.c_str()); }

}  // namespace sdk::platform
