/*
 * Runs KQL text through compile and execution against generated sample tables, without a server. A
 * fixed instant stands in for the current time, both when the tables are made and when a query is
 * compiled, so now() and ago() give the same rows on each run. Results come back as JSON text,
 * which the helpers parse before the tests look at columns and cells. The date parser and the
 * sample tables have tests of their own, since the query tests build on both.
 */
#include "tools/query_service/kql.h"

#include <gtest/gtest.h>

#include <simdjson.h>

#include <optional>

#include "tools/query_service/sample_data.h"

namespace tools {
namespace {

// This must stay above kNow, which is computed from it: within one source file such constants are
// initialised in the order they are written.
const int64_t kNowMs = *parseDateTimeMs("2024-03-01T12:00:00Z");
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));

const SampleTables& tables() {
  // Built on first use and then shared, so the tests must treat the tables as read-only.
  static const SampleTables t = makeSampleTables(kNow);
  return t;
}

// Runs `query` and returns its "result" member (kept alive by `parser`).
simdjson::dom::element run(simdjson::dom::parser& parser, std::string_view query) {
  // The same instant goes to the compiler as to the tables; with another one, ago(1h) would no
  // longer line up with the rows.
  auto plan = compileQuery(query, kNow);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().message);
  if (!plan) return {};
  simdjson::dom::element doc;
  // The parser holds one document at a time, so the next run with the same parser invalidates the
  // element returned here.
  EXPECT_EQ(parser.parse(runQuery(*plan, tables())).get(doc), simdjson::SUCCESS);
  return doc["result"];
}

int64_t countOf(std::string_view query) {
  simdjson::dom::parser parser;
  // Without a "by" clause the summary is a single row, so the count is the first cell of the first
  // row. It is converted before the local parser goes away.
  return int64_t(run(parser, std::string(query) + " | summarize n = count()")["data"].at(0).at(0));
}

TEST(ParseDateTimeMs, ReadsRfc3339AndTheDateForms) {
  struct Case {
    const char* name;
    const char* in;
    std::optional<int64_t> want;
  };
  const int64_t day = 1'709'251'200'000;  // 2024-03-01T00:00:00Z
  // The offsets are milliseconds after midnight: 10:15:30.25 is 36,000,000 + 900,000 + 30,250 =
  // 36,930,250. A zone offset is taken off, so 01:00 at +01:00 is midnight UTC, and 23:00 at
  // -01:00 on the day before is the same instant.
  const Case cases[] = {
      {"fraction and Z", "2024-03-01T10:15:30.25Z", day + 36'930'250},
      {"whole seconds", "2024-03-01T11:15:30Z", day + 40'530'000},
      {"nanosecond digits are cut to milliseconds", "2024-03-01T00:00:00.123456789Z", day + 123},
      {"offset", "2024-03-01T01:00:00+01:00", day},
      {"negative offset", "2024-02-29T23:00:00-01:00", day},
      {"blank for T, no zone", "2024-03-01 00:00:01", day + 1000},
      {"bare date", "2024-03-01", day},
      {"before the epoch", "1969-12-31T23:59:59Z", -1000},
      {"no such day", "2024-02-30", std::nullopt},
      {"hour out of range", "2024-03-01T24:00:00Z", std::nullopt},
      {"point without digits", "2024-03-01T10:15:30.Z", std::nullopt},
      {"trailing text", "2024-03-01T10:15:30Zx", std::nullopt},
      {"words", "yesterday", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDateTimeMs(c.in);
    // Success and failure are folded into an optional, so one comparison serves both; the text of
    // an error is not compared.
    EXPECT_EQ(got ? std::optional<int64_t>(*got) : std::nullopt, c.want);
  }
}

TEST(SampleTables, AreTheSameForTheSameInstantAndSpanTheLastDays) {
  const SampleTables again = makeSampleTables(kNow);
  const int64_t spanMs = std::chrono::duration_cast<std::chrono::milliseconds>(kSampleSpan).count();
  for (const char* name : {"events", "alerts", "network_events", "events_all"}) {
    SCOPED_TRACE(name);
    const SampleTable* t = tables().find(name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rows, again.find(name)->rows);
    // Besides checking the amount of data, this stops the test before front() and back() would be
    // called on an empty table.
    ASSERT_GT(t->rows.size(), 300u);
    // Starting at the lower bound makes one comparison do two jobs: the first row is held against
    // the start of the span, and each later row against the one before it.
    int64_t previous = kNowMs - spanMs;
    for (const Row& r : t->rows) {
      ASSERT_EQ(r.size(), t->columns.size());
      const int64_t ms = std::get<int64_t>(r[0]);
      ASSERT_GE(ms, previous);
      previous = ms;
    }
    EXPECT_LE(previous, kNowMs);
    // Rows reach into the last hour and back into the first, so any recent range shows data.
    EXPECT_GT(std::get<int64_t>(t->rows.back()[0]), kNowMs - 3'600'000);
    EXPECT_LT(std::get<int64_t>(t->rows.front()[0]), kNowMs - spanMs + 3'600'000);
  }
  EXPECT_EQ(tables().eventsAll.rows.size(),
            tables().events.rows.size() + tables().alerts.rows.size() + tables().networkEvents.rows.size());
  // Table names are matched by exact case.
  EXPECT_EQ(tables().find("Events"), nullptr);
}

TEST(RunQuery, FiltersTimeTheWaysTheTimeMacrosWriteIt) {
  const std::string from = "datetime(2024-03-01T09:30:00Z)", to = "datetime(2024-03-01T10:30:00.5Z)";
  const int64_t want = countOf("events | where timestamp >= " + from + " and timestamp <= " + to);
  // Guards the comparisons below, which would also hold if each form of the filter matched
  // nothing.
  EXPECT_GT(want, 10);
  struct Case {
    const char* name;
    std::string query;
  };
  const Case cases[] = {
      {"bracketed column", "events | where ['timestamp'] >= " + from + " and ['timestamp'] <= " + to},
      {"between", "events | where timestamp between (" + from + " .. " + to + ")"},
      {"line breaks", "events\n| where timestamp >= " + from + "\n  and timestamp <= " + to},
      {"quoted datetimes", "events | where timestamp >= datetime(\"2024-03-01T09:30:00Z\") and timestamp <= datetime('2024-03-01T10:30:00.5Z')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countOf(c.query), want);
  }
  // The fixed time is 12:00, so one hour ago is 11:00.
  EXPECT_EQ(countOf("events | where timestamp > ago(1h)"),
            countOf("events | where timestamp > datetime(2024-03-01T11:00:00Z)"));
  EXPECT_EQ(countOf("events | where timestamp > now()"), 0);
}

TEST(RunQuery, OrdersProjectsTakesAndFilters) {
  simdjson::dom::parser parser;
  auto top = run(parser, "events | order by score desc | take 5 | project score, user");
  ASSERT_EQ(top["meta"].get_array().size(), 2u);
  EXPECT_EQ(std::string_view(top["meta"].at(1)["name"]), "user");
  // This counts the rows before "take" cut them to five, here the whole table.
  EXPECT_EQ(int64_t(top["rows_before_limit_at_least"]), static_cast<int64_t>(tables().events.rows.size()));
  double previous = 1e9;
  for (auto row : top["data"].get_array()) {
    EXPECT_LE(double(row.at(0)), previous);
    previous = double(row.at(0));
  }

  auto alice = run(parser, "network_events | where user == \"alice\" and dst_port == 443 | take 100000");
  // An empty result would let the loop below pass without checking a row.
  ASSERT_GT(alice["data"].get_array().size(), 0u);
  for (auto row : alice["data"].get_array()) {
    EXPECT_EQ(std::string_view(row.at(10)), "alice");
    EXPECT_EQ(int64_t(row.at(4)), 443);
  }
  // Null cells match no comparison, not even !=.
  EXPECT_EQ(countOf("network_events | where user != 'nobody'") + countOf("network_events | where user == ''"),
            countOf("network_events") - [] {
              // A cell holding std::monostate is null. Column 10 is the user, the same index as in
              // the loop above.
              int64_t nulls = 0;
              for (const Row& r : tables().networkEvents.rows) nulls += std::holds_alternative<std::monostate>(r[10]);
              return nulls;
            }());
}

TEST(RunQuery, SummarizesWithoutGroupsIntoOneRowAndBinsByTheMacroInterval) {
  simdjson::dom::parser parser;
  // No row is later than the fixed time, so nothing reaches the summary; it must still give one
  // row with the count 0.
  auto none = run(parser, "alerts | where timestamp > now() | summarize count()");
  ASSERT_EQ(none["data"].get_array().size(), 1u);
  EXPECT_EQ(int64_t(none["data"].at(0).at(0)), 0);
  EXPECT_EQ(std::string_view(none["meta"].at(0)["name"]), "count_");

  // "$__timeInterval" expands to milliseconds.
  auto bins = run(parser, "events_all | where timestamp > ago(10m) | summarize count() by bin(timestamp, 30000ms)");
  for (auto row : bins["data"].get_array()) {
    // Times arrive as text in epoch milliseconds, and a 30-second bin starts at a multiple of
    // 30,000.
    EXPECT_EQ(std::stoll(std::string(std::string_view(row.at(0)))) % 30'000, 0);
  }
  // A summarize can be followed by more stages, on its own columns.
  auto busiest = run(parser, "events | summarize hits = count() by user | order by hits desc | take 1 | project hits | getschema");
  // getschema gives one row for each column, and project has left just "hits".
  EXPECT_EQ(busiest["data"].get_array().size(), 1u);
  EXPECT_EQ(std::string_view(busiest["data"].at(0).at(0)), "hits");
}

}  // namespace
}  // namespace tools
