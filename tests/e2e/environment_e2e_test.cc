// What the plugin binary takes from the environment Grafana gives it.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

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

}  // namespace
}  // namespace e2e
