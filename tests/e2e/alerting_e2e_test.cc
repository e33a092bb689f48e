// Queries as Grafana's alerting and its SQL expressions send them: from Grafana's backend, with
// the "FromAlert" header and no frontend interpolation (only the plugin's own macros are expanded),
// read by the frames' data-plane type. They must get the answer a panel gets.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

const int64_t kFromMs = kServiceNowMs - 3'600'000;

// The query model as the rule stores it; the alerting backend adds nothing of the frontend's.
std::string ruleQuery(const std::string& text, const std::string& format) {
  return R"({"refId":"A","datasource":{"type":"zorvik-kql-datasource","uid":"zk-e2e"},"queryText":")" + text +
         R"(","resultFormat":")" + format + R"(","intervalMs":1000,"maxDataPoints":43200})";
}

// Alerting's call: the FromAlert header, its own interval and data points.
sdk::QueryDataRequest alertRequest(const sdk::PluginContext& ctx, const std::string& json) {
  sdk::QueryDataRequest r{ctx, {{"FromAlert", "true"}}, {dataQuery("A", json, {kFromMs, kServiceNowMs}, 1000)}};
  r.queries[0].maxDataPoints = 43200;
  return r;
}

// A frame without the service's statistics, whose elapsed time differs from run to run.
sdk::Frame withoutStats(sdk::Frame frame) {
  if (frame.meta) frame.meta->stats.clear();
  return frame;
}

TEST_F(EndToEnd, AnAlertRulesQueryIsAnsweredAsAPanelsWithAWideDataPlaneFrame) {
  const std::string text = "events | where $__timeFilter(timestamp) | summarize count() by bin(timestamp, 5m), action";
  const std::string json = ruleQuery(text, "time_series");
  auto alert = plugin().queryData(alertRequest(context(), json));
  ASSERT_TRUE(alert) << alert.error().text();
  sdk::QueryDataRequest panelRequest = alertRequest(context(), json);
  panelRequest.headers = {{"http_X-Dashboard-Uid", "dash-1"}};
  auto panel = plugin().queryData(panelRequest);
  ASSERT_TRUE(panel) << panel.error().text();

  const sdk::DataResponse& got = alert->responses.at("A");
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.status, 200);
  ASSERT_EQ(got.frames.size(), 1u);
  const sdk::Frame& frame = got.frames[0];
  ASSERT_TRUE(frame.meta);
  EXPECT_EQ(frame.meta->type, sdk::kFrameTypeTimeSeriesWide);
  EXPECT_EQ(frame.meta->typeVersion, (std::array<uint32_t, 2>{0, 1}));
  EXPECT_TRUE(frame.meta->notices.empty());
  // One time field, then numbers labelled by the action: what alerting reduces series by series.
  ASSERT_GE(frame.fields.size(), 2u);
  EXPECT_EQ(sdk::kindOf(frame.fields[0].type()), sdk::ValueKind::Time);
  for (size_t f = 1; f < frame.fields.size(); ++f) {
    SCOPED_TRACE(frame.fields[f].name);
    EXPECT_EQ(frame.fields[f].type(), sdk::FieldType::NullableInt64);
    ASSERT_TRUE(frame.fields[f].labels);
    EXPECT_TRUE(frame.fields[f].labels->contains("Action"));
  }
  // The macro was expanded by the plugin, as nothing in front of it did.
  EXPECT_EQ(frame.meta->executedQueryString,
            "events | where timestamp >= datetime(2024-03-01T11:00:00Z) and timestamp <= "
            "datetime(2024-03-01T12:00:00Z) | summarize count() by bin(timestamp, 5m), action");

  ASSERT_EQ(panel->responses.at("A").frames.size(), 1u);
  EXPECT_TRUE(withoutStats(frame) == withoutStats(panel->responses.at("A").frames[0])) << "the panel's answer";
}

TEST_F(EndToEnd, ALongResultReturnedAsATableStaysAnOrdinaryTable) {
  // Too many cells to make wide under this data source's limit: the long rows come back as they
  // are, with a notice, and claim no time-series type that a reader would then expect.
  const sdk::PluginContext ctx = context(R"("wideFrameCellLimit":10)");
  const std::string text = "events | where $__timeFilter(timestamp) | summarize count() by bin(timestamp, 5m), action";
  auto asSeries = plugin().queryData(alertRequest(ctx, ruleQuery(text, "time_series")));
  auto asTable = plugin().queryData(alertRequest(ctx, ruleQuery(text, "table")));
  ASSERT_TRUE(asSeries) << asSeries.error().text();
  ASSERT_TRUE(asTable) << asTable.error().text();

  const sdk::DataResponse& got = asSeries->responses.at("A");
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.frames.size(), 1u);
  const sdk::Frame& frame = got.frames[0];
  ASSERT_TRUE(frame.meta);
  EXPECT_EQ(frame.meta->type, "");
  ASSERT_EQ(frame.meta->notices.size(), 1u);
  EXPECT_EQ(frame.meta->notices[0].severity, sdk::NoticeSeverity::Warning);
  EXPECT_TRUE(frame.meta->notices[0].text.ends_with("returning table format instead")) << frame.meta->notices[0].text;

  // The same columns and rows as the table the service's result makes.
  ASSERT_EQ(asTable->responses.at("A").frames.size(), 1u);
  const sdk::Frame& table = asTable->responses.at("A").frames[0];
  EXPECT_GT(table.rows(), 10u);
  EXPECT_TRUE(frame.fields == table.fields);
}

}  // namespace
}  // namespace e2e
