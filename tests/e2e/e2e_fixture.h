#pragma once
// The end-to-end fixture: the stand-in query service over HTTPS on loopback (one per suite,
// requiring credentials and an account), and the real plugin binary started per test by the
// launcher, as Grafana starts it. After each test the plugin is stopped and every line it wrote
// to stderr is checked: one JSON log object per line, and no secure value anywhere, in any of the
// forms an echo of the request gives it (see secretForms).
//   TEST_F(EndToEnd, X) { auto health = plugin().checkHealth({context()}); ... }
// One test at a time; context() may be called from several threads of a test at once.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/host/context.h"
#include "sdk/host/data.h"
#include "tools/plugin_host/launcher.h"
#include "tools/query_service/sample_data.h"
#include "tools/query_service/service.h"

namespace e2e {

// The instant the service's sample tables end at: fixed, so expected rows can be computed.
inline constexpr std::chrono::sys_seconds kServiceNow{std::chrono::sys_days{std::chrono::March / 1 / 2024} +
                                                      std::chrono::hours(12)};
inline constexpr int64_t kServiceNowMs = std::chrono::milliseconds(kServiceNow.time_since_epoch()).count();

// Values that must never reach the plugin's log. Distinct enough that a match is never chance.
inline constexpr const char* kApiKey = "e2e-key-4f1c9a7d";
inline constexpr const char* kApiSecret = "e2e-secret-b27d03e5";
inline constexpr const char* kAccount = "acct-e2e-90417";
inline constexpr const char* kHeaderSecret = "e2e-header-5c8e21f0";

// Polls `done` until it holds or `limit` passes; says whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The value of the metrics sample written exactly `series` ("name" or "name{a=\"x\"}"), or -1.
inline double sample(const std::string& text, const std::string& series) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with(series + " ")) return std::stod(std::string(line.substr(series.size() + 1)));
    at = end + 1;
  }
  return -1;
}

// One data query as Grafana sends it: `json` is the query model.
inline sdk::DataQuery dataQuery(std::string refId, std::string json, sdk::TimeRange range = {},
                                int64_t intervalMS = 60'000) {
  sdk::DataQuery q;
  q.refId = std::move(refId);
  q.json = std::move(json);
  q.timeRange = range;
  q.intervalMS = intervalMS;
  return q;
}

// A stand-in's URL with the host name ZK_TEST_SERVICE_HOST in place of 127.0.0.1, when set: the
// Windows build checks certificates under wine by name only (scripts/test-static.sh windows).
std::string serviceUrl(std::string url);
// The host name the plugin reaches the stand-in by: ZK_TEST_SERVICE_HOST, else 127.0.0.1.
std::string serviceHost();
// A stand-in's options with the suite's credentials and clock, for tests that start their own.
tools::ServiceOptions suiteServiceOptions();
// The stand-in's sample tables at the suite's clock, as a stand-in of the suite serves them.
const tools::SampleTables& sampleTables();

// A file of the test as the plugin names it: a Windows executable under wine sees the Linux root
// as drive Z:.
std::string pathForPlugin(const std::filesystem::path& path);

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static tools::QueryService& service() { return *service_; }

  // The plugin context Grafana would send for the data source: "host", the CA trust and a custom
  // header in jsonData plus `extraJsonData` (raw members, e.g. R"("queryTimeout":"2h")"); the
  // credentials, the CA and the header's value as decrypted secure data, overridden by
  // `secureOverrides`. Every secure value handed out is checked against the log in TearDown.
  // `host` replaces the service's URL as "host" when not empty.
  sdk::PluginContext context(const std::string& extraJsonData = "",
                             const std::map<std::string, std::string>& secureOverrides = {},
                             const std::string& host = "");

  // The secrets of every context handed out so far, each in the forms a service that echoes the
  // request may give it: as it is, JSON- and Go-escaped (also both), percent-encoded in either hex
  // case; the API key and secret also as the Basic header value and its Base64, padded or not;
  // a PEM text line by line.
  const std::vector<std::string>& secretForms() const { return secrets_; }

  // The plugin of this test, started in SetUp.
  const tools::PluginProcess& plugin() const { return *plugin_; }
  // Stops the plugin (expecting exit status 0) and gives its stderr lines; later calls give the
  // same lines.
  const std::vector<std::string>& stopAndReadLog();
  // Stops the plugin as stopAndReadLog does and starts it again with `env` added to its
  // environment (launcher entries: "NAME=VALUE", or "NAME" to remove it). Its log lines join the
  // earlier ones, and all are checked after the test.
  void restartPlugin(const std::vector<std::string>& env);
  // A folder of this test's own, removed after it.
  const std::filesystem::path& testDir() const { return dir_; }

 private:
  void launchPlugin(const std::vector<std::string>& env);

  static std::unique_ptr<tools::QueryService> service_;
  std::filesystem::path dir_;
  std::unique_ptr<tools::PluginProcess> plugin_;
  bool stopped_ = false;
  std::vector<std::string> log_;
  std::mutex secretsMu_;               // context() runs on the threads of concurrent calls
  std::vector<std::string> secrets_;  // texts that must not appear in the log; under secretsMu_
  void addSecretForms(const std::string& secret);
};

}  // namespace e2e
