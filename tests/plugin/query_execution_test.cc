// Running one prepared query and shaping its result: every outcome a query can have, through
// the real client against the stand-in service, and the mapping of client errors to user texts.
#include <optional>

#include "handler_fixture.h"

namespace plugin::test_handlers {
namespace {

constexpr std::string_view kNotTimeSeries =
    "Time series queries must retrieve at least one datetime field named time and one numeric field. "
    "Returning table format instead.";

// time, count: a wide series.
constexpr std::string_view kWideMeta = R"([{"name":"time","type":"DateTime"},{"name":"count","type":"UInt64"}])";
constexpr std::string_view kWideData = R"([["1700000000000",3],["1700000060000",4]])";
// time, host, count: a long series, ascending by time.
constexpr std::string_view kLongMeta =
    R"([{"name":"time","type":"DateTime"},{"name":"host","type":"String"},{"name":"count","type":"UInt64"}])";
constexpr std::string_view kLongData =
    R"([["1700000000000","a",1],["1700000000000","b",2],["1700000060000","a",3],["1700000060000","b",4]])";

using QueryExecution = HandlerTest;

// What a data response should hold; absent parts are not looked at.
struct Want {
  std::vector<std::vector<std::string>> frameFields;  // field names of each frame
  std::string error;
  std::vector<std::string> notices;  // of the first frame, all warnings
  std::string frameType;             // of the first frame
  std::optional<std::vector<std::optional<sdk::Labels>>> labels;  // of the first frame's fields
};

void expectResponse(const sdk::DataResponse& r, const Want& want, std::string_view queryText) {
  EXPECT_EQ(r.error, want.error);
  // The only failure here is the plugin's own: a format it does not know.
  EXPECT_EQ(r.status, want.error.empty() ? 0 : 400);
  EXPECT_EQ(r.errorSource, want.error.empty() ? "" : "plugin");
  ASSERT_EQ(r.frames.size(), want.frameFields.size());
  for (size_t i = 0; i < r.frames.size(); ++i) {
    EXPECT_EQ(fieldNames(r.frames[i]), want.frameFields[i]);
    ASSERT_TRUE(r.frames[i].meta);
    EXPECT_EQ(r.frames[i].meta->executedQueryString, queryText);
  }
  if (r.frames.empty()) return;
  const sdk::FrameMeta& meta = *r.frames[0].meta;
  std::vector<std::string> notices;
  for (const sdk::Notice& n : meta.notices) {
    EXPECT_EQ(n.severity, sdk::NoticeSeverity::Warning);
    notices.push_back(n.text);
  }
  EXPECT_EQ(notices, want.notices);
  EXPECT_EQ(meta.type, want.frameType);
  if (want.labels) {
    std::vector<std::optional<sdk::Labels>> labels;
    for (const sdk::Field& f : r.frames[0].fields) labels.push_back(f.labels);
    EXPECT_EQ(labels, *want.labels);
  }
}

TEST_F(QueryExecution, ShapesAServiceResultByTheWantedFormat) {
  struct Case {
    const char* name;
    std::string format;
    std::string meta, data;
    Want want;
  };
  const std::string timeseriesNotice = std::string(kNotTimeSeries);
  const Case cases[] = {
      {"table keeps the columns as they came", "table", std::string(kLongMeta), std::string(kLongData),
       {{{"Time", "Host", "Count"}}, "", {}, "", std::nullopt}},
      {"a wide series is returned unchanged", "time_series", std::string(kWideMeta), std::string(kWideData),
       {{{"Time", "Count"}}, "", {}, "", std::vector<std::optional<sdk::Labels>>{std::nullopt, std::nullopt}}},
      {"a long series becomes wide, one field per host", "time_series", std::string(kLongMeta), std::string(kLongData),
       {{{"Time", "Count", "Count"}},
        "",
        {},
        "timeseries-wide",
        std::vector<std::optional<sdk::Labels>>{std::nullopt, sdk::Labels{{"Host", "a"}}, sdk::Labels{{"Host", "b"}}}}},
      {"a long series out of time order stays a table with a notice", "time_series", std::string(kLongMeta),
       R"([["1700000060000","a",1],["1700000000000","b",2]])",
       {{{"Time", "Host", "Count"}},
        "",
        {"detected long formatted time series but failed to convert from long frame: long series must be sorted "
         "ascending by time to be converted. Returning table format instead."},
        "",
        std::nullopt}},
      {"a long series with a null time stays a table with a notice", "time_series", std::string(kLongMeta),
       R"([["1700000000000","a",1],[null,"b",2]])",
       {{{"Time", "Host", "Count"}},
        "",
        {"detected long formatted time series but failed to convert from long frame: can not convert to wide series, "
         "input has null time values. Returning table format instead."},
        "",
        std::nullopt}},
      {"no time field: a table with a notice", "time_series", R"([{"name":"host","type":"String"},{"name":"count","type":"UInt64"}])",
       R"([["a",1]])", {{{"Host", "Count"}}, "", {timeseriesNotice}, "", std::nullopt}},
      {"no value field: a table with a notice", "time_series", R"([{"name":"time","type":"DateTime"},{"name":"host","type":"String"}])",
       R"([["1700000000000","a"]])", {{{"Time", "Host"}}, "", {timeseriesNotice}, "", std::nullopt}},
      {"capitalised Table is not a format", "Table", std::string(kWideMeta), std::string(kWideData),
       {{}, "unsupported query type: 'Table'", {}, "", std::nullopt}},
      {"an empty format is not a format", "", std::string(kWideMeta), std::string(kWideData),
       {{}, "unsupported query type: ''", {}, "", std::nullopt}},
      {"timeseries without the underscore is not a format", "timeseries", std::string(kWideMeta),
       std::string(kWideData), {{}, "unsupported query type: 'timeseries'", {}, "", std::nullopt}},
  };
  auto ds = datasource();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->enqueue(Endpoint::Results, Answer{200, resultsBody(c.meta, c.data)});
    const size_t resultsBefore = service->requests(Endpoint::Results).size();
    const sdk::DataResponse r = runQuery(*ds, queryJson("events | take 2", c.format));
    expectResponse(r, c.want, "events | take 2");
    // The query runs on the service whatever the format says.
    EXPECT_EQ(service->requests(Endpoint::Results).size(), resultsBefore + 1);
  }
}

TEST_F(QueryExecution, RunsARealQueryIntoOneTableFrame) {
  auto ds = datasource();
  const sdk::DataResponse r = runQuery(*ds, queryJson("events | take 3"));
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].rows(), 3u);
  ASSERT_TRUE(r.frames[0].meta);
  EXPECT_EQ(r.frames[0].meta->executedQueryString, "events | take 3");
  EXPECT_TRUE(r.frames[0].meta->custom && r.frames[0].meta->custom->starts_with("{\"ColumnTypes\":[\"timestamp\""))
      << r.frames[0].meta->custom.value_or("none");
}

TEST_F(QueryExecution, ReportsAFailedConversionWithTheExecutedQueryFrame) {
  // A count that is not a number cannot become an int cell.
  const std::string body = resultsBody(kWideMeta, R"([["1700000000000","many"]])");
  const std::string cellError = R"(unexpected type, cannot convert to int type string with a value of many)";
  struct Case {
    const char* name;
    const char* format;
    std::string error;
    bool logged;
  };
  const Case cases[] = {
      {"table", "table", "error converting response to data frames: " + cellError, true},
      {"time series", "time_series", cellError, false},
  };
  auto ds = datasource();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    service->enqueue(Endpoint::Results, Answer{200, body});
    const sdk::DataResponse r = runQuery(*ds, queryJson("events | take 2", c.format));
    EXPECT_EQ(r.error, c.error);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_TRUE(r.frames[0].fields.empty());
    EXPECT_EQ(r.frames[0].refId, "A");
    ASSERT_TRUE(r.frames[0].meta);
    EXPECT_EQ(r.frames[0].meta->executedQueryString, "events | take 2");
    EXPECT_EQ(logged("error converting response to data frames"), c.logged);
  }
}

TEST_F(QueryExecution, EmptyQueryTextAnswersNothingWithoutCallingTheService) {
  auto ds = datasource();
  for (const std::string& json : {queryJson("", "table"), queryJson("", "nonsense"), std::string("null")}) {
    SCOPED_TRACE(json);
    const sdk::DataResponse r = runQuery(*ds, json);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(r.error, "");
  }
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(logged("Query has no QueryText"));
}

TEST_F(QueryExecution, AServiceFailureShowsTheMappedTextAndTheExpandedQuery) {
  // The macros are expanded before the text goes out; the executed-query frame shows what was
  // sent, not what was typed. An interval of 0 ms prints as 1000ms.
  const std::string typed = "nosuchtable | where timestamp > $__timeFrom | take $__timeInterval";
  const std::string sent = "nosuchtable | where timestamp > datetime(2023-11-14T22:13:20Z) | take 1000ms";
  auto ds = datasource();
  // Mapping comes before the format is looked at, so an unsupported format shows the failure too.
  for (const char* format : {"table", "time_series", "Table", ""}) {
    SCOPED_TRACE(format);
    const size_t before = service->requests(Endpoint::Submit).size();
    const sdk::DataResponse r = runQuery(*ds, queryJson(typed, format), /*intervalMS=*/0);
    ASSERT_EQ(service->requests(Endpoint::Submit).size(), before + 1);
    EXPECT_EQ(service->requests(Endpoint::Submit).back().body, sent);
    EXPECT_EQ(r.error, R"({"KQL_SEMANTIC_ERROR" "table not found; the tables are events, alerts, network_events and events_all" ["nosuchtable"]})");
    // The service's failure, whatever the format says.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.errorSource, "downstream");
    ASSERT_EQ(r.frames.size(), 1u);
    const sdk::Frame& f = r.frames[0];
    EXPECT_EQ(f.name, "");
    EXPECT_EQ(f.refId, "A");
    EXPECT_TRUE(f.fields.empty());
    sdk::FrameMeta wantMeta;
    wantMeta.executedQueryString = sent;
    EXPECT_EQ(f.meta, wantMeta);
  }
  EXPECT_TRUE(logged("error building KQL request"));
}

TEST_F(QueryExecution, ResultsWithoutRowsAreShownAsAnEmptyResultSet) {
  // The service's answer to a query that matched nothing: no rows at all.
  auto ds = datasource();
  for (const char* format : {"table", "time_series"}) {
    SCOPED_TRACE(format);
    service->enqueue(Endpoint::Results, Answer{200, resultsBody(kLongMeta, "[]")});
    const sdk::DataResponse r = runQuery(*ds, queryJson("events | take 2", format));
    EXPECT_EQ(r.error, "your KQL query returned an empty result set");
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_TRUE(r.frames[0].fields.empty());
  }
}

TEST(MapQueryError, PicksTheUserTextByPhrasesInOrder) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"no data", "error in parsing query results: unable to parse response, parsed response has no data",
       "your KQL query returned an empty result set"},
      {"no data wins over a record", R"(no data {"E1" "x"})", "your KQL query returned an empty result set"},
      {"the record, braces included", R"(error in getting query status: HTTP "400 Bad Request": {"E1" "bad" ["a"]})",
       R"({"E1" "bad" ["a"]})"},
      {"from the first brace to the last on that line", "a {x} b {y} c", "{x} b {y}"},
      {"the first line that closes a brace", "open { here\nthen {c} and {d}\n{e}", "{c} and {d}"},
      {"the record wins over i/o timeout", R"(dial tcp: i/o timeout {"E1"})", R"({"E1"})"},
      {"a brace never closed is no record", "bad { text with i/o timeout", "storage data access service unavailable"},
      {"a closing brace before the opening one", "x } y { z", "x } y { z"},
      {"i/o timeout", "Post \"https://h/q\": dial tcp 10.0.0.1:443: i/o timeout", "storage data access service unavailable"},
      {"no route to host", "connect: no route to host", "storage data access service unavailable"},
      {"malformed error response", "malformed error response: HTTP \"502 Bad Gateway\"",
       "storage data access service unavailable"},
      {"client timeout", "(Client.Timeout exceeded while awaiting headers)", "kelvora suite database unavailable"},
      {"transport timeout", "net/http: timeout awaiting response headers", "kelvora suite database unavailable"},
      {"the earlier test wins", "i/o timeout and timeout awaiting response headers",
       "storage data access service unavailable"},
      {"phrases are case-sensitive", "I/O Timeout and No Data", "I/O Timeout and No Data"},
      {"nothing matches: unchanged", "connection refused", "connection refused"},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mapQueryError(common::Error(c.in)).text(), c.want);
  }
}

}  // namespace
}  // namespace plugin::test_handlers
