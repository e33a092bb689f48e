// Tracing through the plugin binary: with Grafana's collector address the plugin sends a span tree
// for each call to our OTLP collector stand-in, under the context Grafana put in the call's
// metadata, and hands that context on to the service; without it, the service sees no trace header.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "support/otlp_collector.h"

namespace e2e {
namespace {

constexpr const char* kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kGrafanaSpan = "00f067aa0ba902b7";
const std::string kTraceparent = std::string("00-") + kTraceId + "-" + kGrafanaSpan + "-01";
constexpr const char* kQuery = "events | where action == \\\"blocked\\\" | take 4";
constexpr const char* kQueryText = "events | where action == \"blocked\" | take 4";

std::string tableQuery() { return std::string(R"({"queryText":")") + kQuery + R"(","resultFormat":"table"})"; }

TEST_F(EndToEnd, ACallsSpanTreeReachesTheCollectorAndTheServiceHearsOfTheTrace) {
  // Off first: nothing on the wire changes.
  auto before = plugin().queryData({context(), {}, {dataQuery("A", tableQuery())}}, {.metadata = {{"traceparent", kTraceparent}}});
  ASSERT_TRUE(before) << before.error().text();
  for (const tools::RecordedRequest& r : service().requests()) EXPECT_EQ(r.header("traceparent"), "") << r.path;
  const size_t seen = service().requests().size();

  auto collector = test::OtlpCollector::start();
  ASSERT_TRUE(collector) << collector.error().text();
  ASSERT_NO_FATAL_FAILURE(restartPlugin({"GF_INSTANCE_OTLP_ADDRESS=" + (*collector)->address(),
                                         "OTEL_BSP_SCHEDULE_DELAY=20", "GF_PLUGIN_VERSION=1.0.0"}));
  auto response = plugin().queryData({context(), {}, {dataQuery("A", tableQuery())}}, {.metadata = {{"traceparent", kTraceparent}}});
  ASSERT_TRUE(response) << response.error().text();
  ASSERT_EQ(response->responses.at("A").error, "");
  auto health = plugin().checkHealth({context(), {}}, {.metadata = {{"traceparent", kTraceparent}}});
  ASSERT_TRUE(health) << health.error().text();
  sdk::CallResourceRequest schema;
  schema.pluginContext = context();
  schema.path = schema.url = "alerts";
  schema.method = "GET";
  auto resource = plugin().callResource(schema, {.metadata = {{"traceparent", kTraceparent}}});
  ASSERT_TRUE(resource) << resource.error().text();
  ASSERT_EQ(resource->status, 200);

  // The service heard of the trace on every request, each under a span of the plugin's.
  const auto requests = service().requests();
  ASSERT_GT(requests.size(), seen);
  std::vector<std::string> sentSpans;
  for (size_t i = seen; i < requests.size(); ++i) {
    const std::string header = requests[i].header("traceparent");
    ASSERT_EQ(header.size(), 55u) << requests[i].path;
    EXPECT_EQ(header.substr(0, 36), std::string("00-") + kTraceId + "-");
    EXPECT_TRUE(header.ends_with("-01"));
    sentSpans.push_back(header.substr(36, 16));
  }

  const auto has = [](const std::vector<test::CollectedSpan>& spans, const std::string& name) {
    return std::any_of(spans.begin(), spans.end(), [&](const auto& s) { return s.name == name; });
  };
  ASSERT_TRUE(eventually([&] {
    const auto spans = (*collector)->spans();
    return has(spans, "pluginv2.Data/QueryData") && has(spans, "pluginv2.Diagnostics/CheckHealth") &&
           has(spans, "pluginv2.Resource/CallResource") && has(spans, "fill");
  }));
  const auto spans = (*collector)->spans();
  std::map<std::string, const test::CollectedSpan*> byId;
  for (const auto& s : spans) byId[s.spanId] = &s;
  // The one span named `name` under the span `parentId`.
  auto child = [&](const std::string& parentId, const std::string& name) -> const test::CollectedSpan& {
    static const test::CollectedSpan none;
    const test::CollectedSpan* found = nullptr;
    for (const auto& s : spans) {
      if (s.name != name || s.parentSpanId != parentId) continue;
      EXPECT_EQ(found, nullptr) << "two spans named " << name;
      found = &s;
    }
    EXPECT_NE(found, nullptr) << "no span " << name;
    return found ? *found : none;
  };

  const test::CollectedSpan& call = child(kGrafanaSpan, "pluginv2.Data/QueryData");
  EXPECT_EQ(call.kind, 2);
  EXPECT_EQ(call.attributes.at("rpc.method"), "QueryData");
  EXPECT_EQ(call.resource.at("service.version"), "1.0.0");
  const test::CollectedSpan& query = child(call.spanId, "query");
  EXPECT_EQ(query.attributes.at("grafana.query.ref_id"), "A");
  for (const char* exchange : {"submit", "status", "results"}) {
    SCOPED_TRACE(exchange);
    const test::CollectedSpan& span = child(query.spanId, exchange);
    EXPECT_EQ(span.kind, 3);
    EXPECT_EQ(span.attributes.at("http.response.status_code"), "200");
  }
  const test::CollectedSpan& submit = child(query.spanId, "submit");
  EXPECT_EQ(submit.attributes.at("http.request.method"), "POST");
  EXPECT_EQ(submit.attributes.at("server.address"), serviceHost());
  EXPECT_EQ(submit.attributes.at("server.port"), std::to_string(service().port()));
  EXPECT_TRUE(submit.attributes.at("url.full").ends_with("/api/storagedataaccess/accountID/v2/query"))
      << submit.attributes.at("url.full");
  EXPECT_GT(std::stoll(child(query.spanId, "results").attributes.at("http.response.body.size")), 0);
  const test::CollectedSpan& toFrames = child(query.spanId, "parse and fill");
  child(toFrames.spanId, "parse");
  child(toFrames.spanId, "fill");
  // The health check's tree: its connection test is a submit of its own.
  const test::CollectedSpan& healthCall = child(kGrafanaSpan, "pluginv2.Diagnostics/CheckHealth");
  child(healthCall.spanId, "submit");
  // The schema route's: one synchronous query.
  const test::CollectedSpan& resourceCall = child(kGrafanaSpan, "pluginv2.Resource/CallResource");
  EXPECT_EQ(resourceCall.attributes.at("http.response.status_code"), "200");
  EXPECT_EQ(child(resourceCall.spanId, "schema").attributes.at("http.response.status_code"), "200");

  // Every exchange the service saw is a client span of ours, and every span is in Grafana's trace.
  for (const auto& s : spans) EXPECT_EQ(s.traceId, kTraceId) << s.name;
  for (const std::string& id : sentSpans) {
    ASSERT_TRUE(byId.contains(id)) << id;
    EXPECT_EQ(byId.at(id)->kind, 3);
  }

  // No query text, no secret, no account in any attribute or status.
  std::vector<std::string> forbidden = secretForms();
  forbidden.push_back(kQueryText);
  forbidden.push_back("blocked");
  for (const auto& s : spans) {
    std::string all = s.name + " " + s.statusMessage;
    for (const auto& [key, value] : s.attributes) all += " " + key + "=" + value;
    for (const std::string& secret : forbidden) EXPECT_EQ(all.find(secret), std::string::npos) << s.name << ": " << secret;
  }
}

}  // namespace
}  // namespace e2e
