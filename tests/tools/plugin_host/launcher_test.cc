/*
 * Checks which handshake lines a plugin may answer with and how the environment of a plugin
 * process is put together. Both tests feed literal input straight to the function and compare
 * complete error texts or the complete result vector, so a change of wording or of order fails
 * here as surely as a change of rule. No plugin is started.
 */
#include "tools/plugin_host/launcher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ParseHandshake, AppliesThePluginClientsRules) {
  struct Case {
    const char* name;
    std::string line;
    std::string wantError;  // empty: accepted
  };
  // A line with four fields passes the field count, but its absent fifth field is then read as
  // "netrpc" and refused. An empty sixth field is accepted, while one with text in it counts as a
  // certificate.
  const Case cases[] = {
      {"unix with trailing field", "1|2|unix|/tmp/plugin1|grpc|", ""},
      {"tcp without trailing field", "1|2|tcp|127.0.0.1:10001|grpc", ""},
      {"surrounding white space", "  1|2|unix|/tmp/p|grpc|\r", ""},
      {"ipv6 loopback", "1|2|tcp|[::1]:10001|grpc", ""},
      {"too few fields", "1|2|unix", "Unrecognized remote plugin message: 1|2|unix"},
      {"other core version", "2|2|unix|/tmp/p|grpc",
       "incompatible core API version with plugin. Plugin version: 2, Core version: 1"},
      {"other app version", "1|1|unix|/tmp/p|grpc",
       "incompatible API version with plugin. Plugin version: 1, Client versions: [2]"},
      {"no protocol means netrpc", "1|2|unix|/tmp/p", "unsupported plugin protocol \"netrpc\". Supported: [grpc]"},
      {"unknown network", "1|2|udp|/tmp/p|grpc", "unknown address type: /tmp/p"},
      {"relative socket path", "1|2|unix|plugin1|grpc", "plugin socket path is not absolute: plugin1"},
      {"tcp off this machine", "1|2|tcp|10.0.0.1:10001|grpc", "plugin TCP address is not on loopback: 10.0.0.1:10001"},
      {"tcp by name", "1|2|tcp|localhost:10001|grpc", "plugin TCP address is not on loopback: localhost:10001"},
      {"a certificate", "1|2|unix|/tmp/p|grpc|" + std::string(60, 'A'),
       "plugin offers a TLS certificate, but this host does not use TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = tools::parseHandshake(c.line);
    if (c.wantError.empty()) {
      EXPECT_TRUE(h) << h.error().text();
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().text(), c.wantError);
    }
  }
}

TEST(PluginEnvironment, AddsGrafanasVariablesAndLetsLaterEntriesWin) {
  tools::LaunchOptions options;
  // An entry with "=" sets a variable, and a bare name such as DROPPED removes the inherited one.
  options.env = {"EXTRA=1", "PLUGIN_MAX_PORT=10005", "DROPPED"};
  const auto env = tools::pluginEnvironment({"PATH=/bin", "grafana_plugin_type=wrong", "DROPPED=x"}, options);
  // Order matters too: the replaced grafana_plugin_type stands among the added entries, not in its
  // old place after PATH.
  const std::vector<std::string> want = {
      "PATH=/bin",          "GF_VERSION=11.2.0",          "GF_EDITION=Open Source", "grafana_plugin_type=datasource",
      "PLUGIN_MIN_PORT=10000", "PLUGIN_PROTOCOL_VERSIONS=2", "EXTRA=1",             "PLUGIN_MAX_PORT=10005"};
  EXPECT_EQ(env, want);
}

}  // namespace
