#pragma once
// Data source instances built by the real factory from Grafana-shaped settings that point at the
// stand-in query service over HTTPS (trusting its certificate), with a fake clock for every wait
// and every log line captured. The service checks the credentials and account, so a call that
// works proves they were sent.
//   auto ds = datasource(instanceSettings());  auto r = runQuery(*ds, R"({"queryText":"events | take 2"})");
// One fixture per test; calls may run on several threads.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "plugin/datasource.h"
#include "support/captured_log.h"
#include "support/fake_sleeper.h"
#include "tools/query_service/service.h"

namespace plugin::test_handlers {

using tools::Answer;
using tools::Endpoint;

// Distinctive values, so a test can look for them anywhere in the log.
inline constexpr const char* kApiKey = "key-5f1c2a";
inline constexpr const char* kApiSecret = "s3cr3t-9d2e71";
inline constexpr const char* kAccount = "acct-735190";

// 2023-11-14T22:13:20Z and one hour later.
inline constexpr int64_t kFromMs = 1'700'000'000'000;
inline constexpr int64_t kToMs = kFromMs + 3'600'000;

// A results body with the given "meta" and "data" JSON.
inline std::string resultsBody(std::string_view meta, std::string_view data) {
  return std::string(R"({"result":{"meta":)") + std::string(meta) + R"(,"data":)" + std::string(data) +
         R"(,"rows":0,"rows_before_limit_at_least":0},"offset":0,"total_count":0,"pagesize":0})";
}

// Query JSON as the query editor writes it.
inline std::string queryJson(std::string_view text, std::string_view format = "table") {
  common::JsonWriter w;
  w.beginObject();
  w.key("queryText");
  w.string(text);
  w.key("resultFormat");
  w.string(format);
  w.endObject();
  return w.take();
}

inline sdk::DataQuery dataQuery(std::string refId, std::string json, int64_t intervalMS = 60'000) {
  sdk::DataQuery q;
  q.refId = std::move(refId);
  q.intervalMS = intervalMS;
  q.timeRange = {kFromMs, kToMs};
  q.json = std::move(json);
  return q;
}

// Names of the frame's fields, in order.
inline std::vector<std::string> fieldNames(const sdk::Frame& f) {
  std::vector<std::string> names;
  for (const sdk::Field& field : f.fields) names.push_back(field.name);
  return names;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { service = startService({}); }

  // A service that demands this fixture's credentials and account, unless `options` says otherwise.
  std::unique_ptr<tools::QueryService> startService(tools::ServiceOptions options) {
    if (options.apiKey.empty()) options.apiKey = kApiKey;
    if (options.apiSecret.empty()) options.apiSecret = kApiSecret;
    if (options.account.empty()) options.account = kAccount;
    auto svc = tools::QueryService::start(std::move(options));
    EXPECT_TRUE(svc) << svc.error().text();
    return svc ? std::move(*svc) : nullptr;
  }

  // Settings as Grafana sends them for a data source on `svc` (this fixture's service when null);
  // `moreJson` is spliced into the plain settings object ("\"queryTimeout\":\"1s\"").
  sdk::DataSourceInstanceSettings instanceSettings(const tools::QueryService* svc = nullptr,
                                                   std::string_view moreJson = "") const {
    if (svc == nullptr) svc = service.get();
    sdk::DataSourceInstanceSettings s;
    s.id = 7;
    s.uid = "zk-uid";
    s.name = "Zorvik";
    s.type = "zorvik-kql-datasource";
    common::JsonWriter host;
    host.string(svc->url());
    s.jsonData = "{\"host\":" + host.str() + ",\"tlsAuthWithCACert\":true";
    if (!moreJson.empty()) s.jsonData += "," + std::string(moreJson);
    s.jsonData += "}";
    s.decryptedSecureJsonData = {
        {"apiKey", kApiKey}, {"apiSecret", kApiSecret}, {"account", kAccount}, {"tlsCACert", svc->caPem()}};
    s.lastUpdatedMS = 1;
    return s;
  }

  std::shared_ptr<const SampleDatasource> datasource(const sdk::DataSourceInstanceSettings& s) {
    auto ds = NewSampleDatasource(s, logger(), clock.sleeper());
    EXPECT_TRUE(ds) << ds.error().text();
    return ds ? *ds : nullptr;
  }
  std::shared_ptr<const SampleDatasource> datasource() { return datasource(instanceSettings()); }

  sdk::QueryDataRequest request(std::vector<sdk::DataQuery> queries) const {
    sdk::QueryDataRequest r;
    r.pluginContext.orgId = 1;
    r.pluginContext.pluginId = "zorvik-kql-datasource";
    r.pluginContext.dataSourceInstanceSettings = instanceSettings();
    r.queries = std::move(queries);
    return r;
  }

  // The response to one query sent alone under reference ID "A".
  sdk::DataResponse runQuery(const SampleDatasource& ds, std::string json, int64_t intervalMS = 60'000) {
    auto out = ds.QueryData(request({dataQuery("A", std::move(json), intervalMS)}));
    EXPECT_TRUE(out);
    if (!out || out->responses.size() != 1 || !out->responses.contains("A")) {
      ADD_FAILURE() << "no single response under A";
      return {};
    }
    return out->responses.at("A");
  }

  sdk::Logger logger() { return log.logger(); }
  std::vector<std::string> messages() const { return log.messages(); }
  bool logged(std::string_view message) const { return log.logged(message); }
  std::string allLogged() const { return log.all(); }
  void clearLog() { log.clear(); }

  test::FakeSleeper clock;
  std::unique_ptr<tools::QueryService> service;
  test::CapturedLog log;
};

}  // namespace plugin::test_handlers
