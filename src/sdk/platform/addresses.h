#pragma once
// Reading IP addresses written as text, the system's own way (inet_pton): "127.0.0.1", "::1".
// Stateless; safe from any thread.

#include <array>

namespace sdk::platform {

bool parseIpv4(const char* text, std::array<unsigned char, 4>& out);
bool parseIpv6(const char* text, std::array<unsigned char, 16>& out);

}  // namespace sdk::platform
