#include "sdk/platform/addresses.h"

// The same inet_pton on both systems; only its header differs.
#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#endif

#include <cstring>

namespace sdk::platform {

bool parseIpv4(const char* text, std::array<unsigned char, 4>& out) {
  in_addr a{};
  if (::inet_pton(AF_INET, text, &a) != 1) return false;
  std::memcpy(out.data(), &a, out.size());
  return true;
}

bool parseIpv6(const char* text, std::array<unsigned char, 16>& out) {
  in6_addr a{};
  if (::inet_pton(AF_INET6, text, &a) != 1) return false;
  std::memcpy(out.data(), &a, out.size());
  return true;
}

}  // namespace sdk::platform
