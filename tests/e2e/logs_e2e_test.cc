// Log-lines queries through the plugin binary against the stand-in's events and alerts, and the
// two queries Explore runs beside them: the logs volume (a count per bin and severity, as a time
// series) and the log context (the lines before and after one line, on the same host).

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "common/time_format.h"
#include "e2e/e2e_fixture.h"
#include "plugin/models/log_lines.h"
#include "tools/query_service/sample_data.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;

// Reads a cell as whole milliseconds since the epoch, the unit in which the sample table holds its
// times. The cast cuts off anything finer, so comparisons made through this helper cannot see a
// difference below a millisecond.
int64_t msOf(const sdk::Column& c, size_t row) {
  return std::chrono::duration_cast<milliseconds>(c.time(row).time_since_epoch()).count();
}

// Keeps the frame's field order, so a comparison with a list checks positions as well as names.
// The tests rely on that before they address fields by index.
std::vector<std::string> fieldNames(const sdk::Frame& f) {
  std::vector<std::string> out;
  for (const sdk::Field& x : f.fields) out.push_back(x.name);
  return out;
}

// The text a cell of the service's table has in a log line's labels or body.
std::string cellText(const tools::Value& v) {
  // Tries the alternatives in turn and treats what is left as a list of strings. A null cell
  // (monostate) would make the final std::get throw, so callers must skip nulls first.
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  // Doubles go through the JSON writer because std::to_string would print six decimals, such as
  // 0.500000 for 0.5, and the label text is compared character by character.
  if (const auto* d = std::get_if<double>(&v)) {
    common::JsonWriter w;
    w.number(*d);
    return w.take();
  }
  // A list becomes the text of a JSON array, for example ["a","b"]. The caller then writes that
  // text as one string value, not as a nested array.
  common::JsonWriter list;
  list.beginArray();
  for (const std::string& tag : std::get<std::vector<std::string>>(v)) list.string(tag);
  list.endArray();
  return list.take();
}

// Sends a single query under refId A and hands back its response. A failed call is recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value, and an empty response is
// returned. Callers therefore check the number of frames before they index into them.
sdk::DataResponse runOne(const tools::PluginProcess& plugin, sdk::PluginContext ctx,
                         const std::string& json, sdk::TimeRange range = {}) {
  sdk::QueryDataRequest request{std::move(ctx), {}, {dataQuery("A", json, range)}};
  auto response = plugin.queryData(request);
  EXPECT_TRUE(response) << response.error().text();
  if (!response) return {};
  return response->responses["A"];
}

TEST_F(EndToEnd, LogsQueriesGiveLogLinesWithLevelsIdsAndLabels) {
  // Must agree with the take 30 in the query below and with the limit of 30 expected in the custom
  // metadata.
  constexpr size_t kRows = 30;
  const sdk::DataResponse alerts =
      runOne(plugin(), context(), R"({"queryText":"alerts | take 30","resultFormat":"logs"})");
  ASSERT_EQ(alerts.error, "");
  ASSERT_EQ(alerts.frames.size(), 1u);
  const sdk::Frame& a = alerts.frames[0];
  // The exact order matters beyond this check: the loop below reads time, body, severity, id and
  // labels as fields 0 to 4.
  EXPECT_EQ(fieldNames(a), (std::vector<std::string>{"timestamp", "body", "severity", "id", "labels"}));
  ASSERT_TRUE(a.meta);
  EXPECT_EQ(a.meta->type, "log-lines");
  EXPECT_EQ(a.meta->typeVersion, (std::array<uint32_t, 2>{0, 0}));
  EXPECT_EQ(a.meta->preferredVisualisationType, "logs");
  EXPECT_EQ(a.meta->executedQueryString, "alerts | take 30");
  // The whole string is compared, so key order counts. There is one type for each of the eleven
  // alerts columns, including those folded into labels. The limit comes from the query's take, and
  // searchWords is empty because the query filters on nothing.
  EXPECT_EQ(a.meta->custom, R"({"ColumnTypes":["timestamp","string","string","string","string","string",)"
                            R"("string","string","int","decimal","dynamic"],"searchWords":[],"limit":30})");
  EXPECT_EQ(a.fields[4].type(), sdk::FieldType::Json);
  ASSERT_EQ(a.rows(), kRows);

  // Maps the sample's severities to the levels expected in the frame. A severity outside these
  // four makes at() throw, which fails the test instead of passing unnoticed.
  const std::map<std::string, std::string> kLevels{
      {"low", "info"}, {"medium", "warning"}, {"high", "error"}, {"critical", "critical"}};
  std::map<std::string, int> seen;
  const tools::SampleTable& want = sampleTables().alerts;
  for (size_t r = 0; r < kRows; ++r) {
    SCOPED_TRACE("alert " + std::to_string(r));
    // Rows are paired by position, so this also checks that the log lines keep the order of the
    // service's table.
    const tools::Row& row = want.rows[r];
    EXPECT_EQ(msOf(a.fields[0].values, r), std::get<int64_t>(row[0]));
    EXPECT_EQ(a.fields[1].values.text(r), std::get<std::string>(row[2]));  // rule_name
    const std::string& severity = std::get<std::string>(row[3]);
    EXPECT_EQ(a.fields[2].values.text(r), kLevels.at(severity));
    ++seen[severity];
    EXPECT_EQ(a.fields[3].values.text(r), std::get<std::string>(row[1]));  // alert_id
    common::JsonWriter labels;
    labels.beginObject();
    // Columns 0 to 3 already appear as time, id, body and severity, so the remaining seven make up
    // the labels. They are listed in table order because the labels are compared as text, where
    // key order matters.
    for (size_t c : {4, 5, 6, 7, 8, 9, 10}) {  // status, user (nullable), hostname, src_ip, ...
      // A null cell gives no label at all, neither an empty one nor a null. Skipping it here also
      // keeps it away from cellText, which cannot handle it.
      if (std::holds_alternative<std::monostate>(row[c])) continue;
      labels.key(want.columns[c].name);
      // Label values are strings whatever the column's type, so a count of 7 is expected as "7" in
      // quotes.
      labels.string(cellText(row[c]));
    }
    labels.endObject();
    EXPECT_EQ(a.fields[4].values.text(r), labels.str());
  }
  // Guards the level check above: if the 30 rows held one or two severities, most of the mapping
  // would go untested.
  EXPECT_GE(seen.size(), 3u) << "the sample should hold most levels";

  // Events have no body or level column: the line is the row's pairs, and there is no severity.
  const sdk::DataResponse events = runOne(
      plugin(), context(),
      R"({"queryText":"events | where user == \"bob\" | take 5","resultFormat":"logs","logBodyColumn":""})");
  ASSERT_EQ(events.error, "");
  ASSERT_EQ(events.frames.size(), 1u);
  const sdk::Frame& e = events.frames[0];
  EXPECT_EQ(fieldNames(e), (std::vector<std::string>{"timestamp", "body", "id", "labels"}));
  ASSERT_GT(e.rows(), 0u);
  // Matches just the end of the metadata. The search word comes from the value compared in the
  // where clause, the limit from take 5.
  EXPECT_NE(e.meta->custom->find(R"("searchWords":["bob"],"limit":5)"), std::string::npos) << *e.meta->custom;
  const std::string line(e.fields[1].values.text(0));
  // rfind with position 0 can match at the start alone, so this is a prefix test: the line opens
  // with event_id, and the time is not repeated in the body.
  EXPECT_EQ(line.rfind("event_id=", 0), 0u) << line;
  // The spaces on both sides show that pairs are separated by blanks and that the value is written
  // without quotes.
  EXPECT_NE(line.find(" user=bob "), std::string::npos) << line;
  EXPECT_NE(e.fields[3].values.text(0).find(R"("user":"bob")"), std::string::npos);

  // A result without a time column stays a table, with the notice.
  const sdk::DataResponse counted = runOne(plugin(), context(),
                                           R"j({"queryText":"events | summarize count()","resultFormat":"logs"})j");
  ASSERT_EQ(counted.error, "");
  ASSERT_EQ(counted.frames.size(), 1u);
  ASSERT_TRUE(counted.frames[0].meta);
  EXPECT_EQ(counted.frames[0].meta->type, "");
  ASSERT_EQ(counted.frames[0].meta->notices.size(), 1u);
  EXPECT_EQ(counted.frames[0].meta->notices[0].text, plugin::kNoTimeFieldNotice);
}

TEST_F(EndToEnd, LogsVolumeAndLogContextQueriesRunAsExploreSendsThem) {
  const int64_t fromMs = kServiceNowMs - 6 * 3'600'000, toMs = kServiceNowMs;
  // The logs volume of "alerts": what the frontend's supplementary query sends.
  const std::string volume =
      "alerts | where $__timeFilter(timestamp) | summarize count() by bin(timestamp, $__timeInterval), severity";
  // The last argument, 1,800,000 ms, is the 30-minute interval that $__timeInterval takes as its
  // bin width.
  sdk::QueryDataRequest request{context(), {}, {dataQuery("A", R"({"queryText":")" + volume +
                                                                      R"(","resultFormat":"time_series"})",
                                                          {fromMs, toMs}, 1'800'000)}};
  auto response = plugin().queryData(request);
  ASSERT_TRUE(response) << response.error().text();
  const sdk::DataResponse& got = response->responses["A"];
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.frames.size(), 1u);
  const sdk::Frame& wide = got.frames[0];
  EXPECT_EQ(wide.meta->type, sdk::kFrameTypeTimeSeriesWide);
  std::map<std::string, int64_t> want;
  for (const tools::Row& row : sampleTables().alerts.rows) {
    const int64_t ms = std::get<int64_t>(row[0]);
    // Both ends are inclusive, as in the filter that $__timeFilter expands to. The expected counts
    // come straight from the sample rows, independently of the query engine.
    if (ms >= fromMs && ms <= toMs) ++want[std::get<std::string>(row[3])];
  }
  std::map<std::string, int64_t> total;
  // Field 0 holds the times, and the fields after it hold one severity's counts. Summing over the
  // bins checks the totals per severity, not how alerts are spread over the bins.
  for (size_t f = 1; f < wide.fields.size(); ++f) {
    ASSERT_TRUE(wide.fields[f].labels);
    const std::string severity = wide.fields[f].labels->at("Severity");
    for (size_t r = 0; r < wide.rows(); ++r) total[severity] += wide.fields[f].values.int64(r);
  }
  EXPECT_EQ(total, want);
  // Six hours hold 12 half-hour bins, and the inclusive end, which falls exactly on a bin
  // boundary, can open a thirteenth.
  EXPECT_LE(wide.rows(), 13u) << "bins of 30 minutes over six hours";

  // Log context of one alert: the lines of its host before it (newest first) and after it.
  const tools::Row& anchor = sampleTables().alerts.rows[40];
  // In an alerts row, column 0 is the time and column 6 the hostname. The anchor sits well inside
  // the table so that its host can have lines on both sides, which the emptiness check below
  // confirms.
  const int64_t at = std::get<int64_t>(anchor[0]);
  const std::string host = std::get<std::string>(anchor[6]);
  const std::string atText = "datetime(" + common::formatRFC3339Nano(common::instantFromUnixMillis(at)) + ")";
  struct Direction {
    std::string text;
    bool before;
  };
  // The triple backslashes leave \" in the JSON, which decodes to a plain quote in the query. The
  // sort directions differ so that take 5 keeps the lines nearest to the anchor on either side.
  const Direction kDirections[] = {
      {"alerts | where hostname == \\\"" + host + "\\\" | where timestamp < " + atText +
           " | order by timestamp desc | take 5",
       true},
      {"alerts | where hostname == \\\"" + host + "\\\" | where timestamp > " + atText +
           " | order by timestamp asc | take 5",
       false},
  };
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.before ? "before" : "after");
    const sdk::DataResponse lines = runOne(plugin(), context(),
                                           R"({"queryText":")" + d.text + R"(","resultFormat":"logs"})");
    ASSERT_EQ(lines.error, "");
    ASSERT_EQ(lines.frames.size(), 1u);
    const sdk::Frame& f = lines.frames[0];
    std::vector<int64_t> wantTimes;
    const auto& rows = sampleTables().alerts.rows;
    for (const tools::Row& row : rows) {
      const int64_t ms = std::get<int64_t>(row[0]);
      if (std::get<std::string>(row[6]) == host && (d.before ? ms < at : ms > at)) wantTimes.push_back(ms);
    }
    // The sample rows are expected in ascending time. Reversing the earlier ones puts the newest
    // first, as the descending query does, so that cutting to five drops the most distant lines:
    // of eight earlier lines, the three oldest go.
    if (d.before) std::reverse(wantTimes.begin(), wantTimes.end());
    if (wantTimes.size() > 5) wantTimes.resize(5);
    // Without this, an anchor with no neighbours would let two empty lists compare equal and prove
    // nothing.
    ASSERT_FALSE(wantTimes.empty());
    std::vector<int64_t> gotTimes;
    for (size_t r = 0; r < f.rows(); ++r) gotTimes.push_back(msOf(f.fields[0].values, r));
    EXPECT_EQ(gotTimes, wantTimes);
    EXPECT_NE(f.meta->custom->find("\"searchWords\":[\"" + host + "\"]"), std::string::npos);
  }
}

// A kept answer is served only to the same format with the same chosen columns.
TEST_F(EndToEnd, TheResultCacheKeepsLogLinesApartByFormatAndChosenColumns) {
  const sdk::PluginContext ctx = context(R"("dynamicCaching":true,"cacheMaxAge":"1h")");
  // Counts the submissions the service has seen so far. A query answered from the cache does not
  // add to it, so differences in this number show which queries really ran.
  auto submits = [&] { return service().requests(tools::Endpoint::Submit).size(); };
  const std::string text = "alerts | take 4";
  const std::string logs = R"({"queryText":")" + text + R"(","resultFormat":"logs"})";
  const std::string byStatus = R"({"queryText":")" + text + R"(","resultFormat":"logs","logBodyColumn":"status"})";
  const std::string table = R"({"queryText":")" + text + R"(","resultFormat":"table"})";
  const size_t before = submits();
  const sdk::DataResponse first = runOne(plugin(), ctx, logs);
  const sdk::DataResponse again = runOne(plugin(), ctx, logs);
  EXPECT_EQ(submits(), before + 1) << "the same logs query is served from the cache";
  ASSERT_EQ(again.frames.size(), 1u);
  EXPECT_EQ(again.frames[0].fields, first.frames[0].fields);

  const sdk::DataResponse status = runOne(plugin(), ctx, byStatus);
  const sdk::DataResponse asTable = runOne(plugin(), ctx, table);
  // One submission for the first logs query, none for its repeat, then one each for the status
  // body and the table: three above the starting count.
  EXPECT_EQ(submits(), before + 3) << "another body column and another format each run the query";
  ASSERT_EQ(status.frames.size(), 1u);
  // With status chosen as the body column, field 1 holds column 4 of the alerts row instead of the
  // rule name.
  EXPECT_EQ(status.frames[0].fields[1].values.text(0), std::get<std::string>(sampleTables().alerts.rows[0][4]));
  ASSERT_EQ(asTable.frames.size(), 1u);
  EXPECT_EQ(asTable.frames[0].fields.size(), sampleTables().alerts.columns.size());
}

TEST_F(EndToEnd, DataLinksGoOnMatchingFieldsOfTablesTimeSeriesAndLogLines) {
  // One rule names a column exactly and the other matches by a case-insensitive pattern. The
  // ${__value.raw} placeholder must reach the frame unexpanded, as the expected config below
  // shows.
  const std::string links =
      R"("dataLinks":[{"field":"src_ip","title":"Console","url":"https://console.test/ip/${__value.raw}"},)"
      R"({"field":"(?i).*count.*","regex":true,"title":"Alerts","datasourceUid":"kql","query":"alerts"}])";
  const std::string kConsole = R"({"links":[{"title":"Console","url":"https://console.test/ip/${__value.raw}"}]})";
  const sdk::PluginContext ctx = context(links);
  const sdk::DataResponse table =
      runOne(plugin(), ctx, R"({"queryText":"alerts | take 3","resultFormat":"table"})");
  ASSERT_EQ(table.frames.size(), 1u);
  // Keyed by the shown names, such as "Src Ip", although the rule is written for src_ip: the link
  // must be matched to the column before or despite its renaming.
  std::map<std::string, std::string> configs;
  for (const sdk::Field& f : table.frames[0].fields) configs[f.name] = f.config.value_or("");
  EXPECT_EQ(configs["Src Ip"], kConsole);
  EXPECT_NE(configs["Event Count"], "");
  EXPECT_EQ(configs["Hostname"], "");

  const int64_t fromMs = kServiceNowMs - 3'600'000;
  const sdk::DataResponse series = runOne(
      plugin(), ctx,
      R"({"queryText":"alerts | where $__timeFilter(timestamp) | summarize count() by bin(timestamp, 10m), severity","resultFormat":"time_series"})",
      {fromMs, kServiceNowMs});
  ASSERT_EQ(series.frames.size(), 1u);
  ASSERT_GE(series.frames[0].fields.size(), 2u);
  EXPECT_EQ(series.frames[0].fields[0].config, std::nullopt);
  // The count() column matches the pattern, and after widening the link must be on each series
  // made from it, while the time field above has no config.
  for (size_t i = 1; i < series.frames[0].fields.size(); ++i) {
    EXPECT_NE(series.frames[0].fields[i].config.value_or("").find(R"("datasourceUid":"kql")"), std::string::npos)
        << series.frames[0].fields[i].name;
  }

  // Log lines keep a linked column as a field of its own, beside its copy in the labels.
  const sdk::DataResponse lines =
      runOne(plugin(), ctx, R"({"queryText":"alerts | take 3","resultFormat":"logs"})");
  ASSERT_EQ(lines.frames.size(), 1u);
  const sdk::Frame& f = lines.frames[0];
  // The linked columns follow the five usual fields under their raw names, so src_ip is field 5
  // here and is compared with column 7 of the sample row.
  EXPECT_EQ(fieldNames(f), (std::vector<std::string>{"timestamp", "body", "severity", "id", "labels", "src_ip",
                                                     "event_count"}));
  EXPECT_EQ(f.fields[5].config, kConsole);
  EXPECT_EQ(f.fields[5].values.text(0), std::get<std::string>(sampleTables().alerts.rows[0][7]));
}

}  // namespace
}  // namespace e2e
