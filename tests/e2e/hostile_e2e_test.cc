// A careless admin and a service that hangs, met through the plugin binary: settings that would
// bend a request's URL are refused when the instance is made, and a data source whose calls hang
// holds only its share of the plugin's slots, so another data source's queries and health checks
// are still answered beside it.

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "support/emulator.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tools::Endpoint;

std::string tableQuery(const std::string& text) { return R"({"queryText":")" + text + R"(","resultFormat":"table"})"; }

class Hostile : public EndToEnd {};

// The plugin's peak resident memory so far (VmHWM), in MiB; -1 where /proc does not say.
long peakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  return -1;
}

// A results body of `rows` rows of one small integer each: frames of it take some three times
// the body's bytes.
std::string smallIntegersBody(size_t rows) {
  std::string body = R"({"result":{"meta":[{"name":"n","type":"UInt64"}],"data":[)";
  body.reserve(rows * 4 + 200);
  uint32_t state = 1;  // digits of a fixed pseudo-random sequence: compressed about as real rows are
  for (size_t i = 0; i < rows; ++i) {
    state = state * 1103515245u + 12345u;
    body += i ? ",[" : "[";
    body += static_cast<char>('0' + (state >> 16) % 10);
    body += ']';
  }
  const std::string n = std::to_string(rows);
  return body + R"(],"rows":)" + n + R"(,"rows_before_limit_at_least":)" + n + R"(},"offset":0,"total_count":)" + n +
         R"(,"pagesize":)" + n + "}";
}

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

// 16 gzip bombs (each would inflate to 1 GiB), 16 bodies that never end and one body of small
// integers whose frames would take 240 MB, all at once, against a budget of 256 MiB and a response
// limit of 200 MB: each fails alone with its own text, and the plugin stays within the budget
// plus a fixed slack (what it holds idle, the kept blocks, the transfers' buffers).
TEST_F(Hostile, BombsAndLargeBodiesAtOnceStayWithinTheMemoryBudget) {
  constexpr long kBudgetMiB = 256, kSlackMiB = 160;
  ASSERT_NO_FATAL_FAILURE(restartPlugin({"GF_PLUGIN_MEMORY_BUDGET_BYTES=" + std::to_string(kBudgetMiB << 20),
                                         "GF_DATAPROXY_RESPONSE_LIMIT=200000000"}));
  const std::string bombText =
      "error in getting query results: the query service's answer inflates more than 100 times its compressed size; "
      "refused as a decompression bomb";
  const std::string budgetText = "the plugin's memory budget of 256 MiB is in use by other queries; try again or "
                                 "narrow the query";
  const std::string tooLarge = "error in getting query results: the query service's answer is larger than 200000000 bytes";
  std::vector<std::string> texts;
  for (int i = 0; i < 33; ++i) {
    const std::string text = "events | take " + std::to_string(i + 1);
    texts.push_back(text);
    tools::Answer a{200, ""};
    a.forQuery = text;
    if (i < 16) {
      a.fault = tools::Fault::GzipBomb;
      a.inflatedBytes = uint64_t{1} << 30;
    } else if (i < 32) {
      a.fault = tools::Fault::EndlessBody;
      a.body = R"({"result":{"meta":[],"data":[)";
    } else {
      a.body = smallIntegersBody(30'000'000);  // 120 MB
    }
    service().enqueue(Endpoint::Results, std::move(a));
  }
  const long before = peakMiB(plugin().pid());
  const sdk::PluginContext slow = context(R"("queryTimeout":"5m")");
  std::vector<std::string> errors(texts.size());
  {
    std::vector<std::jthread> calls;
    for (size_t i = 0; i < texts.size(); ++i) {
      calls.emplace_back([&, i] {
        // The service compresses the large body first, which takes a while on a busy machine.
        auto r = plugin().queryData({slow, {}, {dataQuery("A", tableQuery(texts[i]))}}, tools::CallControl{5min});
        errors[i] = r ? r->responses.at("A").error : r.error().text();
      });
    }
  }
  const long peak = peakMiB(plugin().pid());
  // Any exchange of a query may be the one that finds the budget full (a status request too, on a
  // busy machine), so the budget's refusal is a right answer for every query, whatever its step.
  const auto refusedByBudget = [&](const std::string& e) {
    return e.size() >= budgetText.size() && e.compare(e.size() - budgetText.size(), budgetText.size(), budgetText) == 0;
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    if (i < 16) {
      EXPECT_TRUE(errors[i] == bombText || refusedByBudget(errors[i])) << errors[i];
    } else {
      EXPECT_TRUE(errors[i] == tooLarge || refusedByBudget(errors[i])) << errors[i];
    }
  }
  auto fine = plugin().queryData({context(), {}, {dataQuery("A", tableQuery("alerts | take 2"))}});
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(fine->responses.at("A").error, "");
  std::cout << "[figures] 16 bombs, 16 endless bodies and a 120 MB body at once, budget " << kBudgetMiB
            << " MiB: peak resident " << before << " MiB before, " << peak << " MiB after\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own allocator and shadow memory decide the resident size";
#endif
  if (peak < 0 || !test::emulatorWords().empty()) GTEST_SKIP() << "no /proc figures for the plugin alone";
  EXPECT_LT(peak, kBudgetMiB + kSlackMiB);
}

}  // namespace
}  // namespace e2e
