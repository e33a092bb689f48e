// What the plugin binary takes from the environment Grafana gives it: no TLS key log, proxies by
// Go's rules read from the process's own variables, and an open file limit it raises to the hard one.

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "support/emulator.h"
#include "support/forward_proxy.h"

namespace e2e {
namespace {

using sdk::HealthStatus;

TEST_F(EndToEnd, WritesNoTlsKeyLogWhateverSslKeyLogFileSays) {
  const std::filesystem::path keyLog = testDir() / "keys.log";
  ASSERT_NO_FATAL_FAILURE(restartPlugin({"SSLKEYLOGFILE=" + keyLog.string()}));
  auto health = plugin().checkHealth({context(), {}});
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, HealthStatus::Ok) << health->message;  // a TLS session was made
  stopAndReadLog();
  EXPECT_FALSE(std::filesystem::exists(keyLog));
}

// The soft limit on open files as /proc/PID/limits shows it.
std::string softOpenFileLimit(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    words >> soft;
    return soft;
  }
  return "";
}

TEST_F(EndToEnd, RaisesItsOpenFileLimitToTheHardLimit) {
  // Under a wrapper or emulator the process the launcher knows is not the plugin itself.
  if (!test::emulatorWords().empty()) GTEST_SKIP() << "the plugin runs under " << test::emulatorCommandPrefix();
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // The plugin inherits a low soft limit, as from a shell or service manager that sets 1,024.
  rlimit low = ours;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  restartPlugin({});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  const std::string hard = ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max);
  EXPECT_EQ(softOpenFileLimit(plugin().pid()), hard);
  auto health = plugin().checkHealth({context(), {}});
  ASSERT_TRUE(health) << health.error().text();
}

TEST_F(EndToEnd, TakesTheProxyFromItsEnvironmentByGoRules) {
  test::ForwardProxy proxy(static_cast<uint16_t>(service().port()));
  const std::string port = std::to_string(service().port());
  const std::string viaProxy = "HTTPS_PROXY=" + proxy.url();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string host;
    bool viaProxy;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", {viaProxy}, "https://svc.test:" + port, true},
      {"https_proxy", {"https_proxy=" + proxy.url()}, "https://svc.test:" + port, true},
      // libcurl on its own takes ALL_PROXY and proxies loopback too.
      {"loopback never, whichever variable",
       {viaProxy, "https_proxy=" + proxy.url(), "ALL_PROXY=" + proxy.url(), "all_proxy=" + proxy.url()},
       service().url(), false},
      {"ALL_PROXY never", {"ALL_PROXY=" + proxy.url(), "all_proxy=" + proxy.url()}, "https://svc.localhost:" + port, false},
      {"NO_PROXY", {viaProxy, "NO_PROXY=svc.localhost"}, "https://svc.localhost:" + port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = proxy.seen().size();
    // Only the row's variables, whatever the tests were started with.
    std::vector<std::string> env = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                                    "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    ASSERT_NO_FATAL_FAILURE(restartPlugin(env));
    auto health = plugin().checkHealth({context("", {}, c.host), {}});
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_EQ(health->status, HealthStatus::Ok) << health->message;
    const auto seen = proxy.seen();
    if (!c.viaProxy) {
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method + " " + seen.back().target, "CONNECT svc.test:" + port);
  }
}

}  // namespace
}  // namespace e2e
