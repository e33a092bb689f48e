// A careless admin and a service that hangs, met through the plugin binary: settings that would
// bend a request's URL are refused when the instance is made, and a data source whose calls hang
// holds only its share of the plugin's slots, so another data source's queries and health checks
// are still answered beside it.

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tools::Endpoint;

std::string tableQuery(const std::string& text) { return R"({"queryText":")" + text + R"(","resultFormat":"table"})"; }

class Hostile : public EndToEnd {};

TEST_F(Hostile, SettingsThatWouldBendTheRequestAreRefusedOrEscaped) {
  struct Case {
    const char* name;
    std::string host;  // as written in the JSON; empty: the service's
    std::map<std::string, std::string> secure;
    std::string error;  // what the call fails with
  };
  const Case cases[] = {
      {"a NUL in host", service().url() + "\\u0000.example", {},
       "host must not contain control characters: found 0x00 at byte " + std::to_string(service().url().size())},
      {"a line break in host", service().url() + "\\r\\nX-Injected: 1", {},
       "host must not contain control characters: found 0x0d at byte " + std::to_string(service().url().size())},
      {"a 1 MiB API key", "", {{"apiKey", std::string(1 << 20, 'k')}}, "apiKey is too long: 1048576 bytes, at most 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = service().requests().size();
    auto r = plugin().queryData({context("", c.secure, c.host), {}, {dataQuery("A", tableQuery("events | take 1"))}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    EXPECT_EQ(service().requests().size(), before) << "nothing was sent";
  }

  // An account is one path segment: the credentials go to the query path, not to /admin.
  const size_t before = service().requests().size();
  auto r = plugin().queryData(
      {context("", {{"account", "../../admin?x=1#y"}}), {}, {dataQuery("A", tableQuery("events | take 1"))}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->responses.at("A").error, "") << "the service knows no such account";
  const auto seen = service().requests();
  ASSERT_GT(seen.size(), before);
  for (size_t i = before; i < seen.size(); ++i)
    EXPECT_TRUE(seen[i].path.starts_with("/api/storagedataaccess/..%2F..%2Fadmin%3Fx%3D1%23y/v2/")) << seen[i].path;
}

// 8 data slots and 16 for the rest, half of either for one data source: the hanging one holds 4
// and 8, its other calls are refused after the (1 s) queue timeout with what happened, and the
// healthy one's queries and health checks are answered meanwhile.
TEST_F(Hostile, AHangingDataSourceLeavesSlotsForAHealthyOne) {
  ASSERT_NO_FATAL_FAILURE(restartPlugin({"GF_PLUGIN_MAX_CONCURRENT_CALLS=8", "GF_PLUGIN_CALL_QUEUE_TIMEOUT=1s"}));
  tools::ServiceOptions o;
  o.hang = true;
  auto started = tools::QueryService::start(std::move(o));
  ASSERT_TRUE(started) << started.error().text();
  std::unique_ptr<tools::QueryService> hanging = std::move(*started);
  sdk::PluginContext stuck = context("", {{"tlsCACert", hanging->caPem()}}, hanging->url());
  stuck.dataSourceInstanceSettings->id = 8;
  stuck.dataSourceInstanceSettings->uid = "zk-e2e-hanging";
  const sdk::PluginContext healthy = context();

  std::stop_source giveUp;
  std::mutex mu;
  std::vector<std::string> refusals;
  std::atomic<int> healthRefused{0};
  std::vector<std::jthread> calls;
  const tools::CallControl control{30s, giveUp.get_token()};
  for (int i = 0; i < 12; ++i) {
    calls.emplace_back([&] {
      auto r = plugin().queryData({stuck, {}, {dataQuery("A", tableQuery("events | take 1"))}}, control);
      if (!r && r.error().text().find("ResourceExhausted") != std::string::npos) {
        std::lock_guard lock(mu);
        refusals.push_back(r.error().text());
      }
    });
    calls.emplace_back([&] {
      auto r = plugin().checkHealth({stuck, {}}, control);
      if (!r && r.error().text().find("ResourceExhausted") != std::string::npos) ++healthRefused;
    });
  }
  ASSERT_TRUE(eventually([&] { return hanging->requests().size() == 4 + 8; })) << hanging->requests().size();

  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto r = plugin().queryData({healthy, {}, {dataQuery("A", tableQuery("events | take 2"))}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->responses.at("A").error, "");
    auto health = plugin().checkHealth({healthy, {}});
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_EQ(health->status, sdk::HealthStatus::Ok) << health->message;
  }
  const double healthyTook = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();

  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return refusals.size() == 8 && healthRefused.load() == 4;
  }));
  {
    std::lock_guard lock(mu);
    for (const std::string& text : refusals)
      EXPECT_NE(text.find("desc = the plugin is busy: waited 1 s for a free slot: 4 calls of this data source are "
                          "running (at most 4 at once), "),
                std::string::npos)
          << text;
  }
  EXPECT_EQ(hanging->requests().size(), 4u + 8u) << "the hanging data source got no more slots";
  std::cout << "[figures] beside 12 hanging queries and 12 hanging health checks: 3 healthy queries and health "
               "checks answered in "
            << healthyTook << " s; 8 queries and 4 health checks of the hanging data source refused as busy\n";
  giveUp.request_stop();
  calls.clear();
  hanging->setHang(false);
}

}  // namespace
}  // namespace e2e
