// Data queries through the plugin binary, checked against the rows the stand-in service holds:
// tables with every field type decoded from the Arrow bytes, a long time series made wide, and
// failures that keep to their own query.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "e2e/e2e_fixture.h"
#include "tools/query_service/sample_data.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;

// Widens the sample's milliseconds to the SDK's time type, so cells are compared at that type's
// own precision and a stray finer fraction would fail the test.
sdk::Time epochMs(int64_t ms) { return sdk::Time(milliseconds(ms)); }

// The field a results column of this kind must arrive as.
sdk::FieldType expectedType(tools::ColumnKind kind) {
  // There is no default case, so a compiler can warn when a new column kind is left out. The
  // return after the switch covers a value outside the enumerators.
  switch (kind) {
    case tools::ColumnKind::Time: return sdk::FieldType::NullableTime;
    case tools::ColumnKind::Text: return sdk::FieldType::NullableString;
    case tools::ColumnKind::Int: return sdk::FieldType::NullableInt64;
    case tools::ColumnKind::Float: return sdk::FieldType::NullableFloat64;
    // Tags arrive as JSON text in a plain string field that is not nullable, which is why
    // expectCell looks for the text "null" there instead of a null entry.
    case tools::ColumnKind::Tags: return sdk::FieldType::String;
  }
  return sdk::FieldType::String;
}

// Compares one cell of the service's table with the frame's entry.
void expectCell(const tools::Value& want, tools::ColumnKind kind, const sdk::Column& got, size_t row) {
  if (std::holds_alternative<std::monostate>(want)) {
    if (kind == tools::ColumnKind::Tags) {
      EXPECT_EQ(got.text(row), "null");
    } else {
      EXPECT_TRUE(got.isNull(row));
    }
    return;
  }
  // A failed ASSERT leaves this function but not the calling test, so one bad cell is reported and
  // the loop goes on to the next.
  ASSERT_FALSE(got.isNull(row));
  switch (kind) {
    case tools::ColumnKind::Time: EXPECT_EQ(got.time(row), epochMs(std::get<int64_t>(want))); break;
    case tools::ColumnKind::Text: EXPECT_EQ(got.text(row), std::get<std::string>(want)); break;
    case tools::ColumnKind::Int: EXPECT_EQ(got.int64(row), std::get<int64_t>(want)); break;
    // Exact equality is intended: the double must come through the service's answer and the Arrow
    // bytes without rounding.
    case tools::ColumnKind::Float: EXPECT_EQ(got.float64(row), std::get<double>(want)); break;
    case tools::ColumnKind::Tags: {
      // Builds the expected text with the same kind of JSON writing, for example ["a","b"], so
      // spacing and the order of the tags count in the comparison.
      common::JsonWriter list;
      list.beginArray();
      for (const std::string& tag : std::get<std::vector<std::string>>(want)) list.string(tag);
      list.endArray();
      EXPECT_EQ(got.text(row), list.str());
      break;
    }
  }
}

TEST_F(EndToEnd, TableQueriesArriveWithTheServicesTypesAndValues) {
  // The sample tables must hold at least this many rows, since the loops below index the first 40
  // of each.
  constexpr size_t kRows = 40;
  const std::vector<std::string> tables = {"events", "alerts", "network_events"};
  sdk::QueryDataRequest request{context(), {}, {}};
  // The table name doubles as the refId, so the answers can be looked up by name however the three
  // queries are ordered in the response.
  for (const std::string& table : tables)
    request.queries.push_back(dataQuery(
        table, R"({"queryText":")" + table + " | take " + std::to_string(kRows) + R"(","resultFormat":"table"})"));
  auto response = plugin().queryData(request);
  ASSERT_TRUE(response) << response.error().text();

  for (const std::string& name : tables) {
    SCOPED_TRACE(name);
    const tools::SampleTable& want = *sampleTables().find(name);
    ASSERT_TRUE(response->responses.contains(name));
    const sdk::DataResponse& got = response->responses.at(name);
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.frames.size(), 1u);
    const sdk::Frame& frame = got.frames[0];
    ASSERT_TRUE(frame.meta);
    EXPECT_EQ(frame.meta->executedQueryString, name + " | take " + std::to_string(kRows));
    // Column and row counts are asserted before the loops, because both the sample table and the
    // frame are then indexed with the same numbers.
    ASSERT_EQ(frame.fields.size(), want.columns.size());
    ASSERT_EQ(frame.rows(), kRows);

    bool sawMilliseconds = false;
    for (size_t c = 0; c < want.columns.size(); ++c) {
      const tools::ColumnKind kind = want.columns[c].kind;
      const sdk::Field& field = frame.fields[c];
      SCOPED_TRACE(field.name);
      // Checked before any cell is read, since expectCell picks the typed accessor from the
      // expected kind and not from the field itself.
      ASSERT_EQ(field.type(), expectedType(kind));
      for (size_t r = 0; r < kRows; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        expectCell(want.rows[r][c], kind, field.values, r);
        // A time such as 1,250 ms leaves 250 and sets the flag. Reading the value this way
        // requires time columns without nulls, as std::get would throw on one.
        if (kind == tools::ColumnKind::Time) sawMilliseconds |= std::get<int64_t>(want.rows[r][c]) % 1000 != 0;
      }
    }
    EXPECT_TRUE(sawMilliseconds) << "no row with a sub-second time: the check above proves nothing about them";
  }

  const sdk::Frame& events = response->responses.at("events").frames[0];
  std::vector<std::string> names;
  for (const sdk::Field& f : events.fields) names.push_back(f.name);
  // Tables show readable names, so event_id becomes "Event Id". Log lines keep the raw column
  // names.
  EXPECT_EQ(names, (std::vector<std::string>{"Timestamp", "Event Id", "Event Type", "User", "Hostname", "Src Ip",
                                             "Dst Ip", "Action", "Count", "Score", "Tags"}));
  // For a table the metadata holds the column types alone; the search words and limit found on log
  // lines are absent even though this query has a take.
  EXPECT_EQ(events.meta->custom, R"({"ColumnTypes":["timestamp","string","string","string","string","string",)"
                                 R"("string","string","int","decimal","dynamic"]})");
}

TEST_F(EndToEnd, TimeSeriesQueryIsMadeWideWithOneLabelledSeriesPerAction) {
  // The hour that ends at the service's fixed present, which the expanded query below spells out
  // as 11:00 to 12:00.
  const int64_t fromMs = kServiceNowMs - 3'600'000, toMs = kServiceNowMs;
  const std::string text = "events | where $__timeFilter(timestamp) | summarize count() by bin(timestamp, 5m), action";
  sdk::QueryDataRequest request{context(), {}, {}};
  request.queries.push_back(
      dataQuery("A", R"({"queryText":")" + text + R"(","resultFormat":"time_series"})", {fromMs, toMs}));
  auto response = plugin().queryData(request);
  ASSERT_TRUE(response) << response.error().text();
  const sdk::DataResponse& got = response->responses["A"];
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.frames.size(), 1u);
  const sdk::Frame& frame = got.frames[0];
  ASSERT_TRUE(frame.meta);
  EXPECT_EQ(frame.meta->type, sdk::kFrameTypeTimeSeriesWide);
  EXPECT_TRUE(frame.meta->notices.empty());
  // The time macro must be replaced by its two inclusive bounds, while bin() and the rest of the
  // text stay as typed.
  EXPECT_EQ(frame.meta->executedQueryString,
            "events | where timestamp >= datetime(2024-03-01T11:00:00Z) and timestamp <= "
            "datetime(2024-03-01T12:00:00Z) | summarize count() by bin(timestamp, 5m), action");

  // What the service's rows say: events per five-minute bin and action within the range.
  const tools::SampleTable& events = sampleTables().events;
  // Keyed by bin start and action, so a pair that is missing from the map means no event fell
  // there, and the frame must then hold a null.
  std::map<std::pair<int64_t, std::string>, int64_t> want;
  std::set<int64_t> wantTimes;
  for (const tools::Row& row : events.rows) {
    const int64_t ms = std::get<int64_t>(row[0]);
    if (ms < fromMs || ms > toMs) continue;
    // Rounds down to a multiple of 300,000 ms, as bin(timestamp, 5m) does: an event at 11:07:30
    // counts towards 11:05:00.
    const int64_t bin = ms - ms % 300'000;
    ++want[{bin, std::get<std::string>(row[7])}];
    wantTimes.insert(bin);
  }
  ASSERT_FALSE(want.empty());

  ASSERT_GE(frame.fields.size(), 2u);
  ASSERT_EQ(sdk::kindOf(frame.fields[0].type()), sdk::ValueKind::Time);
  // A set hides repeated times, but a repeated row would either break the cell checks or add its
  // counts twice, which the total at the end would show.
  std::set<int64_t> gotTimes;
  for (size_t r = 0; r < frame.rows(); ++r)
    gotTimes.insert(std::chrono::duration_cast<milliseconds>(frame.fields[0].values.time(r).time_since_epoch()).count());
  EXPECT_EQ(gotTimes, wantTimes);

  std::set<std::string> actions;
  int64_t total = 0;
  for (size_t f = 1; f < frame.fields.size(); ++f) {
    const sdk::Field& field = frame.fields[f];
    SCOPED_TRACE("field " + field.name);
    ASSERT_EQ(field.type(), sdk::FieldType::NullableInt64);
    ASSERT_TRUE(field.labels);
    // A single label means the series is told apart by action alone; a second one would point to
    // another column taken as a dimension.
    ASSERT_EQ(field.labels->size(), 1u);
    ASSERT_TRUE(field.labels->contains("Action"));
    const std::string action = field.labels->at("Action");
    // insert reports false when the action was seen before, which would mean its values were split
    // over two series.
    EXPECT_TRUE(actions.insert(action).second) << "two series for " << action;
    for (size_t r = 0; r < frame.rows(); ++r) {
      const int64_t t = std::chrono::duration_cast<milliseconds>(frame.fields[0].values.time(r).time_since_epoch()).count();
      const auto it = want.find({t, action});
      if (it == want.end()) {
        // A bin without events for this action must be null and not 0: the query counts existing
        // rows and yields no row for an empty group.
        EXPECT_TRUE(field.values.isNull(r)) << "at " << t;
      } else {
        ASSERT_FALSE(field.values.isNull(r)) << "at " << t;
        EXPECT_EQ(field.values.int64(r), it->second) << "at " << t;
        total += field.values.int64(r);
      }
    }
  }
  std::set<std::string> wantActions;
  int64_t wantTotal = 0;
  for (const auto& [key, count] : want) {
    wantActions.insert(key.second);
    wantTotal += count;
  }
  // The loop above walks the series that arrived, so it cannot notice a missing one. Comparing the
  // sets of actions does.
  EXPECT_EQ(actions, wantActions);
  EXPECT_EQ(total, wantTotal);
}

TEST_F(EndToEnd, TheServicesFiguresShowAsStatsAndAPartialResultSaysSo) {
  // A page of 3 rows of the 5,000 the service counted, for a table and for a long series made wide.
  const std::string page =
      R"({"result":{"meta":[{"name":"time","type":"DateTime"},{"name":"host","type":"String"},)"
      R"({"name":"count","type":"UInt64"}],"data":[["1700000000000","a",1],["1700000000000","b",2],)"
      R"(["1700000060000","a",3]],"rows":3,"statistics":{"elapsed":1.5,"rows_read":80000,"bytes_read":2048}},)"
      R"("total_count":5000})";
  // The two texts differ so that the same page can be queued once per query. Setting forQuery ties
  // each answer to its text, whichever query reaches the service first.
  for (const char* text : {"events | take 41", "events | take 42"}) {
    tools::Answer answer{200, page};
    answer.forQuery = text;
    service().enqueue(tools::Endpoint::Results, std::move(answer));
  }
  sdk::QueryDataRequest request{context(), {}, {}};
  request.queries.push_back(dataQuery("page", R"({"queryText":"events | take 41","resultFormat":"table"})"));
  request.queries.push_back(dataQuery("wide", R"({"queryText":"events | take 42","resultFormat":"time_series"})"));
  // No answer is queued for this query, so it gets the service's own rows and shows the figures of
  // a complete result.
  request.queries.push_back(dataQuery("whole", R"({"queryText":"alerts | take 3","resultFormat":"table"})"));
  auto response = plugin().queryData(request);
  ASSERT_TRUE(response) << response.error().text();

  // These are the page's elapsed, rows_read, bytes_read and rows. The page has no
  // rows_before_limit_at_least, so a fifth stat must not appear here.
  const std::vector<sdk::QueryStat> pageStats = {
      {"Elapsed time", "s", 1.5}, {"Rows read", "", 80000}, {"Bytes read", "bytes", 2048}, {"Rows returned", "", 3}};
  const std::string partial = "the service returned 3 of 5,000 rows; narrow the time range or add a take/limit";
  for (const char* refId : {"page", "wide"}) {
    SCOPED_TRACE(refId);
    const sdk::DataResponse& got = response->responses.at(refId);
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.frames.size(), 1u);
    ASSERT_TRUE(got.frames[0].meta);
    // The same figures are expected for the wide frame: the three long rows cover two times, yet
    // "Rows returned" stays 3 because it counts what the service sent.
    EXPECT_EQ(got.frames[0].meta->stats, pageStats);
    ASSERT_EQ(got.frames[0].meta->notices.size(), 1u);
    EXPECT_EQ(got.frames[0].meta->notices[0].severity, sdk::NoticeSeverity::Warning);
    EXPECT_EQ(got.frames[0].meta->notices[0].text, partial);
  }
  EXPECT_EQ(response->responses.at("wide").frames[0].meta->type, sdk::kFrameTypeTimeSeriesWide);

  // The whole result: the service's own figures, and nothing to warn of.
  const sdk::DataResponse& whole = response->responses.at("whole");
  ASSERT_EQ(whole.frames.size(), 1u);
  ASSERT_TRUE(whole.frames[0].meta);
  EXPECT_TRUE(whole.frames[0].meta->notices.empty());
  std::vector<std::string> names;
  for (const sdk::QueryStat& stat : whole.frames[0].meta->stats) names.push_back(stat.displayName);
  EXPECT_EQ(names, (std::vector<std::string>{"Elapsed time", "Rows read", "Bytes read", "Rows returned",
                                             "Rows before limit"}));
  // Index 3 is "Rows returned" in the order just checked, and it equals the query's take 3.
  EXPECT_EQ(whole.frames[0].meta->stats[3].value, 3);
}

TEST_F(EndToEnd, FailedQueriesCarryTheMappedTextAndTheExecutedQueryOnly) {
  const int64_t fromMs = kServiceNowMs - 3'600'000, toMs = kServiceNowMs;
  struct Case {
    const char* refId;
    std::string text;
    std::string wantExecuted;  // empty: the query succeeds
    // When wantExecuted is set and this is empty, the error is checked by its shape and by the
    // name of the unknown column instead of by its full text.
    std::string wantError;
  };
  const Case cases[] = {
      {"unknown column", "events | where $__timeFilter(timestamp) and nosuch == 1",
       "events | where timestamp >= datetime(2024-03-01T11:00:00Z) and timestamp <= "
       "datetime(2024-03-01T12:00:00Z) and nosuch == 1",
       ""},  // filled below: the service's error record
      {"empty result", "events | where timestamp > datetime(2100-01-01T00:00:00Z)",
       "events | where timestamp > datetime(2100-01-01T00:00:00Z)", "your KQL query returned an empty result set"},
      {"unaffected", "alerts | take 2", "", ""},
  };
  sdk::QueryDataRequest request{context(), {}, {}};
  for (const Case& c : cases)
    request.queries.push_back(
        dataQuery(c.refId, R"({"queryText":")" + c.text + R"(","resultFormat":"table"})", {fromMs, toMs}));
  auto response = plugin().queryData(request);
  ASSERT_TRUE(response) << response.error().text();
  // Every query must be answered, failed or not, and nothing may be added; the lookups by refId
  // below rely on this.
  ASSERT_EQ(response->responses.size(), std::size(cases));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.refId);
    const sdk::DataResponse& got = response->responses.at(c.refId);
    if (c.wantExecuted.empty()) {
      EXPECT_EQ(got.error, "");
      ASSERT_EQ(got.frames.size(), 1u);
      EXPECT_EQ(got.frames[0].rows(), 2u);
      continue;
    }
    if (c.wantError.empty()) {
      // The service's error record, braces included, naming what it did not understand.
      EXPECT_TRUE(got.error.starts_with("{") && got.error.ends_with("}")) << got.error;
      EXPECT_NE(got.error.find("nosuch"), std::string::npos) << got.error;
    } else {
      EXPECT_EQ(got.error, c.wantError);
    }
    // A failed query still returns one frame. It has no fields and exists to carry the executed
    // query text next to the error.
    ASSERT_EQ(got.frames.size(), 1u);
    const sdk::Frame& executed = got.frames[0];
    EXPECT_EQ(executed.refId, c.refId);
    EXPECT_TRUE(executed.fields.empty());
    ASSERT_TRUE(executed.meta);
    // The text is the one after macro expansion, so for the unknown column it shows the real time
    // bounds that were sent along with the faulty condition.
    EXPECT_EQ(executed.meta->executedQueryString, c.wantExecuted);
  }
}

}  // namespace
}  // namespace e2e
