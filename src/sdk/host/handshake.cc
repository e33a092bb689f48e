/*
 * Builds and checks the values a plugin needs to start listening and announce itself. Environment
 * text comes in as string views and leaves as numbers, or as an error naming the variable at
 * fault. The port range read here bounds the later port search, while a socket path is found by
 * trying random names. Both searches report what was free at that moment, so the listener's own
 * bind can still fail.
 */
#include "sdk/host/handshake.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "sdk/platform/listener.h"

namespace sdk {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseInt(std::string_view s, int& out) {
  // Success needs the whole text consumed: "80x" stops at the x and is refused, though out already
  // holds 80. Empty text, a leading space or plus sign, and overflow fail too.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

common::Result<int> portFrom(std::string_view name, std::string_view value) {
  if (value.empty()) return 0;
  int port = 0;
  if (!parseInt(value, port) || port < 0 || port > 65535) {
    return common::fail("couldn't get value from " + std::string(name) + ": invalid port \"" + std::string(value) +
                        "\"");
  }
  return port;
}

}  // namespace

std::string handshakeLine(std::string_view network, std::string_view address) {
  std::string line = std::to_string(kCoreProtocolVersion);
  line += '|';
  line += std::to_string(kAppProtocolVersion);
  line += '|';
  line += network;
  line += '|';
  line += address;
  line += "|grpc|\n";
  return line;
}

VersionChoice negotiateProtocolVersion(std::string_view offered) {
  VersionChoice choice;
  if (offered.empty()) return choice;
  for (;;) {
    const size_t comma = offered.find(',');
    const std::string_view element = trim(offered.substr(0, comma));
    int version = 0;
    // The list only yields complaints; version keeps its default. For "2, x," the invalid elements
    // are "x" and the empty text after the last comma.
    if (!parseInt(element, version)) choice.invalid.emplace_back(element);
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return choice;
}

common::Result<PortRange> portRangeFrom(std::string_view minPort, std::string_view maxPort) {
  auto min = portFrom("PLUGIN_MIN_PORT", minPort);
  if (!min) return std::unexpected(std::move(min.error()));
  auto max = portFrom("PLUGIN_MAX_PORT", maxPort);
  if (!max) return std::unexpected(std::move(max.error()));
  // An unset end counts as 0, so a minimum of 5000 without a maximum fails here, while a maximum
  // alone gives a range from 0.
  if (*min > *max) {
    return common::fail("PLUGIN_MIN_PORT value of " + std::to_string(*min) +
                        " is greater than PLUGIN_MAX_PORT value of " + std::to_string(*max));
  }
  return PortRange{*min, *max};
}

common::Result<std::string> reserveSocketPath(std::string_view dir) {
  std::string base(dir.empty() ? "/tmp" : dir);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  thread_local std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base + "/plugin" + std::to_string(random());
    // Checked before claiming, so a refused path leaves no file behind. The suffix takes at most
    // 17 bytes ("/plugin" and ten digits), so a base of up to 90 bytes fits.
    if (path.size() > kMaxSocketPath) {
      return common::fail("socket path \"" + path + "\" is longer than " + std::to_string(kMaxSocketPath) + " bytes");
    }
    const int error = platform::claimFileName(path);
    // Only a name collision is worth another draw; other errors end the search.
    if (error == EEXIST) continue;
    if (error != 0) return common::fail("couldn't create socket file in \"" + base + "\": " + std::strerror(error));
    return path;
  }
  return common::fail("couldn't find a free socket name in \"" + base + "\"");
}

common::Result<int> findFreePort(PortRange range, int from) {
  for (int port = from; port <= range.max; ++port) {
    std::string error;
    if (platform::loopbackPortFree(port, error)) return port;
    // An empty error means the port is merely taken, so the next is tried.
    if (!error.empty()) return common::fail("couldn't open a TCP socket: " + error);
  }
  return common::fail("couldn't bind plugin TCP listener");
}

}  // namespace sdk
