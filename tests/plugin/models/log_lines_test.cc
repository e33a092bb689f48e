/*
 * Turns table frames into log line frames and checks the columns, levels, labels and metadata that
 * come out. LogLinesFromTable is tried with columns it finds itself, with columns the caller
 * chooses, with the service's names given, and with no time column at all. The later tests take
 * the helpers one by one: the level for a word or number, the search words in a query, and its row
 * limit.
 */
#include "plugin/models/log_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plugin {
namespace {

using sdk::Field;
using sdk::FieldType;
using sdk::FieldValue;

sdk::Time ms(int64_t v) { return sdk::Time(std::chrono::milliseconds(v)); }

Field field(std::string name, FieldType type, const std::vector<FieldValue>& values) {
  Field f(std::move(name), type, values.size());
  // A value that does not fit the column's type is reported as a failure here, where the input is
  // built, and not as a puzzling difference later on.
  for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(f.values.set(i, values[i]).has_value());
  return f;
}

// Two alerts as the table form gives them: display names, the table's custom metadata.
sdk::Frame alerts() {
  sdk::Frame f;
  f.refId = "A";
  f.fields.push_back(field("Alert Id", FieldType::NullableString, {std::string("a-1"), std::string("a-2")}));
  f.fields.push_back(field("Timestamp", FieldType::NullableTime, {ms(1000), ms(2000)}));
  f.fields.push_back(field("Rule Name", FieldType::NullableString, {std::string("Port scan"), std::string("Brute force")}));
  f.fields.push_back(field("Severity", FieldType::NullableString, {std::string("High"), std::string("low")}));
  // The second user is null, which lets the test see a label left out of one line and present in
  // the other.
  f.fields.push_back(field("User", FieldType::NullableString, {std::string("bob"), std::monostate{}}));
  f.fields.push_back(field("Score", FieldType::NullableFloat64, {72.5, 3.0}));
  f.fields.push_back(field("Src Ip", FieldType::NullableString, {std::string("10.0.0.1"), std::string("\"q\"\n")}));
  f.meta.emplace();
  // The log lines' metadata is derived from this text: "scan" becomes the search word and 2 the
  // limit.
  f.meta->executedQueryString = "alerts | where rule_name has \"scan\" | take 2";
  f.meta->custom = R"({"ColumnTypes":["string","timestamp","string","string","string","decimal","string"]})";
  return f;
}

std::vector<std::string> names(const sdk::Frame& f) {
  std::vector<std::string> out;
  for (const Field& x : f.fields) out.push_back(x.name);
  return out;
}

TEST(LogLinesFromTable, ShapesAlertsIntoLogLinesWithLevelsIdsAndLabels) {
  const sdk::Frame in = alerts();
  auto lines = LogLinesFromTable(in, {}, in.meta->executedQueryString);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  const sdk::Frame& f = *lines;
  EXPECT_EQ(f.refId, "A");
  EXPECT_EQ(names(f), (std::vector<std::string>{"timestamp", "body", "severity", "id", "labels"}));
  ASSERT_TRUE(f.meta.has_value());
  // The table's own custom metadata survives, with searchWords and limit added beside ColumnTypes.
  EXPECT_EQ(sdk::frameMetaJson(*f.meta),
            R"({"type":"log-lines","typeVersion":[0,0],"custom":{"ColumnTypes":["string","timestamp","string",)"
            R"("string","string","decimal","string"],"searchWords":["scan"],"limit":2},)"
            R"("preferredVisualisationType":"logs","executedQueryString":"alerts | where rule_name has \"scan\" | take 2"})");
  // The time column moves from second to first place with its values unchanged.
  EXPECT_EQ(f.fields[0].values, in.fields[1].values);
  EXPECT_EQ(f.fields[1].type(), FieldType::String);
  EXPECT_EQ(f.fields[1].values.text(0), "Port scan");
  // "High" and "low" come out as the levels error and info, so the severity column does not carry
  // the service's own words.
  EXPECT_EQ(f.fields[2].values.text(0), "error");
  EXPECT_EQ(f.fields[2].values.text(1), "info");
  EXPECT_EQ(f.fields[3].values.text(1), "a-2");
  EXPECT_EQ(f.fields[4].type(), FieldType::Json);
  // The service's column names, strings only, nulls left out, and hostile text escaped.
  EXPECT_EQ(f.fields[4].values.text(0), R"({"user":"bob","score":"72.5","src_ip":"10.0.0.1"})");
  // The second line has no user because that cell is null, and 3.0 is written as "3". The columns
  // already used for time, body, severity and id do not appear among the labels.
  EXPECT_EQ(f.fields[4].values.text(1), R"({"score":"3","src_ip":"\"q\"\n"})");
}

TEST(LogLinesFromTable, ChosenColumnsWinAndALineWithoutBodyColumnListsItsPairs) {
  sdk::Frame f;
  f.fields.push_back(field("Host", FieldType::NullableString, {std::string("web-01"), std::monostate{}}));
  f.fields.push_back(field("Time", FieldType::Time, {ms(0), ms(1)}));
  // As a number, 3 lies within the syslog range of 0 to 7 and 9 lies outside it, which the chosen
  // severity below depends on.
  f.fields.push_back(field("Prio", FieldType::NullableInt64, {int64_t{3}, int64_t{9}}));
  f.fields.push_back(field("Ok", FieldType::Bool, {true, false}));

  auto pairs = LogLinesFromTable(f, {}, "t");
  ASSERT_TRUE(pairs.has_value());
  // Prio is not taken for a severity unless it is chosen, so there is no severity column here.
  EXPECT_EQ(names(*pairs), (std::vector<std::string>{"timestamp", "body", "labels"}));
  EXPECT_EQ(pairs->fields[1].values.text(0), "host=web-01 prio=3 ok=true");
  // The null host is left out of the second line's pairs altogether.
  EXPECT_EQ(pairs->fields[1].values.text(1), "prio=9 ok=false");

  // Chosen by the service's name in any case; a number is a syslog severity.
  auto chosen = LogLinesFromTable(f, {"HOST", "prio"}, "t");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(names(*chosen), (std::vector<std::string>{"timestamp", "body", "severity", "labels"}));
  EXPECT_EQ(chosen->fields[1].values.text(0), "web-01");
  // A chosen body column is used even where its cell is null: the line is empty and does not fall
  // back to the pairs.
  EXPECT_EQ(chosen->fields[1].values.text(1), "");
  EXPECT_EQ(chosen->fields[2].values.text(0), "error");
  EXPECT_EQ(chosen->fields[2].values.text(1), "unknown");
  // Host and prio now serve as body and severity, which leaves ok as the one label, its boolean
  // written as text.
  EXPECT_EQ(chosen->fields[3].values.text(0), R"({"ok":"true"})");
}

TEST(LogLinesFromTable, UsesTheServicesNamesWhenGivenThem) {
  sdk::Frame f;
  f.fields.push_back(field("Timestamp", FieldType::Time, {ms(0)}));
  f.fields.push_back(field("SourceIP", FieldType::String, {std::string("10.0.0.1")}));
  auto given = LogLinesFromTable(f, {}, "t", {"Timestamp", "SourceIP"});
  ASSERT_TRUE(given.has_value());
  // With no severity or id column, the labels are the third field. The given name keeps its
  // capitals.
  EXPECT_EQ(given->fields[2].values.text(0), R"({"SourceIP":"10.0.0.1"})");
  // Without them the display name is all there is: its words' first letters go lower case.
  auto guessed = LogLinesFromTable(f, {}, "t");
  ASSERT_TRUE(guessed.has_value());
  EXPECT_EQ(guessed->fields[2].values.text(0), R"({"sourceIP":"10.0.0.1"})");
}

TEST(LogLinesFromTable, AResultWithoutTimeComesBackAsATableWithAWarning) {
  sdk::Frame f;
  f.fields.push_back(field("Count", FieldType::Int64, {int64_t{4}}));
  f.meta.emplace();
  f.meta->executedQueryString = "events | summarize count()";
  auto out = LogLinesFromTable(f, {}, f.meta->executedQueryString);
  ASSERT_TRUE(out.has_value());
  // Comparing whole frames shows that the fields and the query text are unchanged and that one
  // notice is all that was added.
  sdk::Frame want = f;
  sdk::appendNotices(want, {{sdk::NoticeSeverity::Warning, std::string(kNoTimeFieldNotice)}});
  EXPECT_EQ(*out, want);
}

TEST(LogLevelFor, MapsServiceWordsAndSyslogNumbersOntoGrafanasLevels) {
  // " FATAL " shows that case and outer spaces do not matter, and "higher" that a word must match
  // whole, not just begin with "high". The number 8 is past the last syslog severity, 7, so it is
  // unknown like the empty text.
  const std::pair<const char*, const char*> kCases[] = {
      {"critical", "critical"}, {" FATAL ", "critical"}, {"0", "critical"}, {"high", "error"}, {"Error", "error"},
      {"3", "error"},           {"medium", "warning"},   {"warn", "warning"}, {"4", "warning"}, {"low", "info"},
      {"informational", "info"}, {"6", "info"},          {"debug", "debug"},  {"7", "debug"},   {"trace", "trace"},
      {"", "unknown"},          {"8", "unknown"},        {"higher", "unknown"},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(logLevelFor(in), want) << in;
}

TEST(QuerySearchWords, TakesTextLiteralsOfPositiveTextFiltersOnly) {
  // The third query holds "A", "a" and "a" and gives two words: an exact repeat is dropped, while
  // a different case counts as another word. Escapes are decoded, so the backslash and n in the
  // fourth become a line break. A text without its closing quote gives no word.
  const std::pair<const char*, std::vector<std::string>> kCases[] = {
      {R"(events | where user == "bob" and hostname has 'web' | where action contains "blo\"ck")",
       {"bob", "web", "blo\"ck"}},
      {R"(events | where user != "bob" and user !has "x" and user !contains 'y' and count == 3)", {}},
      {R"(events | where a has_cs "A" or b HAS "a" or c has "a")", {"A", "a"}},
      {R"(events | where msg has "line\nbreak\\")", {"line\nbreak\\"}},
      {R"(events | where msg has "unterminated)", {}},
  };
  for (const auto& [query, want] : kCases) EXPECT_EQ(querySearchWords(query), want) << query;
}

TEST(QueryRowLimit, IsTheLastTakeOrLimit) {
  EXPECT_EQ(queryRowLimit("events | take 10 | order by timestamp | limit 5"), 5);
  EXPECT_EQ(queryRowLimit("events | TAKE 7"), 7);
  // Here take is a column being compared, not a step of the query, so there is no limit.
  EXPECT_EQ(queryRowLimit("events | where take == 1"), std::nullopt);
  // Twenty nines do not fit in 64 bits, and such a number gives no limit instead of a wrapped or
  // clamped one.
  EXPECT_EQ(queryRowLimit("events | take 99999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace plugin
