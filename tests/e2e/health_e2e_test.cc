// Health checks through the plugin binary: a working data source, refused credentials, settings
// that fail to load, and a new instance once the settings change.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "support/emulator.h"

namespace e2e {
namespace {

using sdk::HealthStatus;

TEST_F(EndToEnd, HealthCheckWorksWithTheServicesCredentialsAndCustomHeader) {
  auto health = plugin().checkHealth({context(), {}});
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, HealthStatus::Ok);
  EXPECT_EQ(health->message, "Data source is working");

  // The connection test reached the service with the settings' header, through HTTPS with our CA.
  const auto tests = service().requests(tools::Endpoint::Test);
  ASSERT_FALSE(tests.empty());
  EXPECT_EQ(tests.back().path, std::string("/api/storagedataaccess/") + kAccount + "/v2/query");
  EXPECT_EQ(tests.back().header("X-Tenant"), kHeaderSecret);

  // The request was logged (redacted), so the log checks after the test have something to check.
  bool logged = false;
  for (const std::string& line : stopAndReadLog()) logged |= line.find("CheckHealth called") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Without a CA of its own, the data source trusts the system's roots, which SSL_CERT_FILE replaces
// (on Windows too, where the roots are otherwise the Windows certificate store); a file that is
// not there (and no CA directory, which Linux would read besides) leaves no roots at all, and the
// check says where it looked.
TEST_F(EndToEnd, HealthCheckTrustsTheFileSslCertFileNamesWhenTheDataSourceHasNoCa) {
  // A chroot sees none of the test's files; the empty-root check tries SSL_CERT_FILE inside its root.
  if (test::emulatorCommandPrefix().find("run_in_empty_root") != std::string::npos) {
    GTEST_SKIP() << "the plugin runs in an empty root, which holds no file of this test";
  }
  const std::filesystem::path caFile = testDir() / "roots.pem";
  std::ofstream(caFile) << service().caPem();
  ASSERT_NO_FATAL_FAILURE(restartPlugin({"SSL_CERT_FILE=" + pathForPlugin(caFile)}));
  auto health = plugin().checkHealth({context("", {{"tlsCACert", ""}}), {}});
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, HealthStatus::Ok) << health->message;

  const std::string missing = pathForPlugin(testDir() / "no-such-roots.pem");
  ASSERT_NO_FATAL_FAILURE(restartPlugin(
      {"SSL_CERT_FILE=" + missing, "SSL_CERT_DIR=" + pathForPlugin(testDir() / "no-such-dir")}));
  health = plugin().checkHealth({context("", {{"tlsCACert", ""}}), {}});
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, HealthStatus::Error);
  EXPECT_NE(health->message.find("no trusted root certificates found on this machine (looked for SSL_CERT_FILE=" +
                                 missing),
            std::string::npos)
      << health->message;
}

TEST_F(EndToEnd, HealthCheckNamesTheCredentialsWhenTheServiceRefusesThem) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"wrong API key (401)", "apiKey", "wrong-key-31e0aa"},
      {"wrong API secret (401)", "apiSecret", "wrong-secret-77c2f9"},
      {"wrong account (403)", "account", "wrong-account-0d9b12"},
  };
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::PluginContext ctx = context("", {{c.key, c.value}});
    ctx.dataSourceInstanceSettings->id = ++id;  // a data source of its own, so a new instance
    auto health = plugin().checkHealth({ctx, {}});
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_EQ(health->status, HealthStatus::Error);
    EXPECT_EQ(health->message, "check your Host, API Key, API Secret or Account ID");
  }
}

TEST_F(EndToEnd, SettingsThatFailToLoadAnswerHealthWithTheirTextAndFailQueries) {
  const sdk::PluginContext ctx = context(R"("queryTimeout":"2h")");
  auto health = plugin().checkHealth({ctx, {}});
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, HealthStatus::Error);
  EXPECT_EQ(health->message, "timeout must be one hour or less");

  sdk::QueryDataRequest request{ctx, {}, {dataQuery("A", R"({"queryText":"events | take 1"})")}};
  auto data = plugin().queryData(request);
  ASSERT_FALSE(data);
  EXPECT_NE(data.error().text().find("timeout must be one hour or less"), std::string::npos) << data.error().text();
}

TEST_F(EndToEnd, ChangedSettingsTakeEffectOnlyWithANewLastUpdatedTime) {
  sdk::PluginContext wrong = context("", {{"apiKey", "stale-key-5a0c3e"}});
  auto first = plugin().checkHealth({wrong, {}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, HealthStatus::Error);

  // Same data source, same last update: the cached instance with the wrong key answers.
  sdk::PluginContext fixed = context();
  auto cached = plugin().checkHealth({fixed, {}});
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ(cached->status, HealthStatus::Error);

  fixed.dataSourceInstanceSettings->lastUpdatedMS += 1000;
  auto renewed = plugin().checkHealth({fixed, {}});
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->status, HealthStatus::Ok);
  EXPECT_EQ(renewed->message, "Data source is working");
}

}  // namespace
}  // namespace e2e
