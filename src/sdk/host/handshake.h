#pragma once
// How a plugin process introduces itself to Grafana's plugin client: the cookie proving the client
// started it, the protocol version it speaks, where it listens, and the one stdout line that says so.
//   std::string line = sdk::handshakeLine("unix", "/tmp/plugin4211");  // "1|2|unix|/tmp/plugin4211|grpc|\n"
// Pure functions, except reserveSocketPath and findFreePort, which touch the file system / sockets.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace sdk {

// The client sets this variable to this value; anything else means a person ran the binary.
inline constexpr std::string_view kMagicCookieKey = "grafana_plugin_type";
inline constexpr std::string_view kMagicCookieValue = "datasource";
// The plugin client's own words for that case, printed on stderr before exiting with status 1.
inline constexpr std::string_view kRunByHandMessage =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

inline constexpr int kCoreProtocolVersion = 1;  // the plugin client's own framing
inline constexpr int kAppProtocolVersion = 2;   // Grafana's backend-plugin protocol

// The line announcing the listener: core version, app version, network ("unix" or "tcp"),
// address, "grpc", an empty certificate field, and a line feed.
std::string handshakeLine(std::string_view network, std::string_view address);

// The version to announce for the client's comma-separated PLUGIN_PROTOCOL_VERSIONS, and the
// elements that were not numbers. We speak one version, so it is announced even when the client
// did not list it, and the client reports the mismatch.
struct VersionChoice {
  int version = kAppProtocolVersion;
  std::vector<std::string> invalid;
};
VersionChoice negotiateProtocolVersion(std::string_view offered);

// PLUGIN_MIN_PORT..PLUGIN_MAX_PORT, inclusive. Both unset (or empty) gives 0..0: any free port.
struct PortRange {
  int min = 0;
  int max = 0;
};
common::Result<PortRange> portRangeFrom(std::string_view minPort, std::string_view maxPort);

// The longest Unix socket path Linux accepts (sun_path holds 108 bytes with the NUL).
inline constexpr size_t kMaxSocketPath = 107;

// A path "<dir>/plugin<digits>" that was free a moment ago: the name is claimed with an exclusive
// create and released again, as the listener needs the path itself. Fails when the directory is
// unusable or the path would be too long for a socket.
common::Result<std::string> reserveSocketPath(std::string_view dir);

// The first port of [from, range.max] (from >= range.min) that 127.0.0.1 can bind right now.
common::Result<int> findFreePort(PortRange range, int from);

}  // namespace sdk
