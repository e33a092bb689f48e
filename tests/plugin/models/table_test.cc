/*
 * Follows a query result from its JSON body to the table and back to text. TableFromJSON parses
 * the body into a ResultResponse, TableFromResults turns that into a single table with title-cased
 * names and guessed types, and appendTableResponseJson writes it out. The cell converters and the
 * naming and typing helpers are also tested alone, with one row per rule. The last test joins the
 * steps on a generated body and checks that a second pass gives the same JSON. Tests that build
 * tables keep their own CapturedLog, because TableFromResults logs the column names.
 */
#include "plugin/models/table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "generator/results_body_generator.h"
#include "plugin/models/parsed_cells.h"

namespace plugin {
namespace {

// Collects log lines in memory so that a test can search them. The logger's callback holds a
// pointer to this object, so a copied or moved CapturedLog would still write into the original
// one; keep it in place as a local variable. The lines member is declared before logger, so it is
// built first and destroyed last, and the callback never meets a dead vector.
struct CapturedLog {
  std::vector<std::string> lines;
  sdk::Logger logger{[this](std::string_view line) { lines.emplace_back(line); }};
};

// Parses a body that is expected to be valid. ASSERT macros need a void function, so a parse
// failure is recorded with EXPECT and an empty ResultResponse is returned, which lets the caller
// run on to its own checks.
ResultResponse decode(std::string_view body) {
  auto r = TableFromJSON(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : ResultResponse{};
}

// An underscore turns into a space, while dots, dashes and other separators stay as they are and
// only start a new word. Nothing is trimmed or merged, so "__x" keeps two blanks in front of the
// X. Letters after the first are not lowered: "aBC dEF" becomes "ABC DEF".
TEST(TitleCase, CapitalisesTheFirstCharacterOfEachWord) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // without the split, the b after \xA9 would become part of the escape. The digraph row expects
  // U+01C5 and not U+01C4, so the mapping has to use title case rather than upper case. An invalid
  // byte is replaced by U+FFFD and does not start a new word.
  const Case kCases[] = {
      {"underscores become spaces", "source_ip", "Source Ip"},
      {"dots separate words", "event.name", "Event.Name"},
      {"capitals elsewhere stay", "sourceIP", "SourceIP"},
      {"digits do not separate", "ip4_addr", "Ip4 Addr"},
      {"empty", "", ""},
      {"leading underscores", "__x", "  X"},
      {"dash and space", "a-b c", "A-B C"},
      {"lower case stays after a letter", "aBC dEF", "ABC DEF"},
      {"non-ASCII letter at the start", "élan_vital", "\xC3\x89lan Vital"},
      {"non-ASCII letter does not separate", "a\xC3\xA9" "b", "A\xC3\xA9" "b"},
      {"title case differs from upper case", "\xC7\x86" "emal", "\xC7\x85" "emal"},
      {"Greek", "\xCE\xB1\xCE\xB2 \xCE\xB3", "\xCE\x91\xCE\xB2 \xCE\x93"},
      {"non-ASCII space separates", "x\xC2\xA0y", "X\xC2\xA0Y"},
      {"ideographic space separates", "x\xE3\x80\x80y", "X\xE3\x80\x80Y"},
      {"ideographs have no case", "\xE6\x9D\xB1\xE4\xBA\xAC_tower", "\xE6\x9D\xB1\xE4\xBA\xAC Tower"},
      {"invalid byte becomes U+FFFD", "a\xFF" "b", "A\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::titleCase(c.in), c.want);
  }
}

// The order of the rules decides the result. A column name containing lower-case "time" wins over
// the type, so a UInt64 column called "uptime" becomes a timestamp, yet an Array type is sorted
// out even before that. Integers match on how the type begins, which is why IntervalDay counts as
// int, and they keep their own type name as DataType. Float64 has to match exactly, so Float32 and
// Nullable(Float64) end as String and dynamic, like whatever fits no rule.
TEST(GuessDataTypes, TriesTheRowsInOrder) {
  struct Case {
    const char* name;
    const char* type;
    const char* column;
    const char* dataType;
    const char* columnType;
  };
  const Case kCases[] = {
      {"time in the name", "DateTime", "event_time", "DateTime", "timestamp"},
      {"time in the name beats the type", "UInt64", "uptime", "DateTime", "timestamp"},
      {"time name with text type", "String", "start_times", "DateTime", "timestamp"},
      {"time name with an Array type", "Array(DateTime)", "start_times", "String", "dynamic"},
      {"Time with a capital is no time", "DateTime", "TimeGenerated", "String", "dynamic"},
      {"String", "String", "name", "String", "string"},
      {"IPv4", "IPv4", "src_ip", "String", "string"},
      {"LowCardinality(String)", "LowCardinality(String)", "n", "String", "string"},
      {"Nullable(IPv4)", "Nullable(IPv4)", "n", "String", "string"},
      {"Nullable(String)", "Nullable(String)", "n", "String", "string"},
      {"UUID", "UUID", "n", "String", "string"},
      {"type tests are case-sensitive", "string", "n", "String", "dynamic"},
      {"UInt64", "UInt64", "count", "UInt64", "int"},
      {"Int128", "Int128", "n", "Int128", "int"},
      {"Interval types begin with Int", "IntervalDay", "n", "IntervalDay", "int"},
      {"Nullable(UInt8)", "Nullable(UInt8)", "n", "Nullable(UInt8)", "int"},
      {"Nullable(Int32)", "Nullable(Int32)", "n", "Nullable(Int32)", "int"},
      {"Float64", "Float64", "score", "Float64", "decimal"},
      {"Float32", "Float32", "n", "String", "dynamic"},
      {"Nullable(Float64)", "Nullable(Float64)", "n", "String", "dynamic"},
      {"Bool", "Bool", "n", "String", "dynamic"},
      {"Date", "Date", "n", "String", "dynamic"},
      {"DateTime64", "DateTime64(3)", "n", "String", "dynamic"},
      {"Array(String)", "Array(String)", "tags", "String", "dynamic"},
      {"Map", "Map(String, String)", "n", "String", "dynamic"},
      {"empty type", "", "n", "String", "dynamic"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const DataTypes got = guessDataTypes(c.type, c.column);
    EXPECT_EQ(got.DataType, c.dataType);
    EXPECT_EQ(got.ColumnType, c.columnType);
  }
}

// Checks the naming and typing helpers together: names are title-cased for output, but the "time"
// test needs the name as it was sent, since "Event Time" no longer contains a lower-case "time".
TEST(TableFromResults, MakesOneTableWithNamedAndTypedColumns) {
  // The js delimiter is needed because the body contains Array(String)", whose closing bracket and
  // quote would end a plain raw string early.
  const ResultResponse results = decode(R"js({"result":{"meta":[
      {"name":"event_time","type":"DateTime"},{"name":"src_ip","type":"IPv4"},{"name":"count","type":"UInt64"},
      {"name":"score","type":"Float64"},{"name":"tags","type":"Array(String)"}],
    "data":[["1700000000000","10.0.0.1",5,0.5,["a"]]]}})js");
  CapturedLog log;
  auto r = TableFromResults(results, log.logger);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Tables.size(), 1u);
  const Table& t = r->Tables[0];
  EXPECT_EQ(t.TableName, "Table_0");
  struct Want {
    const char* name;
    const char* dataType;
    const char* columnType;
  };
  const Want kWant[] = {{"Event Time", "DateTime", "timestamp"},
                        {"Src Ip", "String", "string"},
                        {"Count", "UInt64", "int"},
                        {"Score", "Float64", "decimal"},
                        {"Tags", "String", "dynamic"}};
  // The sizes must match before the loop, as it indexes t.Columns by the length of kWant.
  ASSERT_EQ(t.Columns.size(), std::size(kWant));
  for (size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(kWant[i].name);
    EXPECT_EQ(t.Columns[i].ColumnName, kWant[i].name);
    EXPECT_EQ(t.Columns[i].DataType, kWant[i].dataType);
    EXPECT_EQ(t.Columns[i].ColumnType, kWant[i].columnType);
  }
  // A successful conversion writes exactly one line, at debug level. The column names arrive as a
  // JSON array stored inside a JSON string, so the inner quotes are escaped in the text searched
  // for. They are the title-cased names, not those from the body.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(R"("@level":"debug")"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find(R"("@message":"query fields:")"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find(
                R"("EXTRA_VALUE_AT_END":"[\"Event Time\",\"Src Ip\",\"Count\",\"Score\",\"Tags\"]")"),
            std::string::npos)
      << log.lines[0];
}

// Rows are neither padded nor cut to the number of columns. With two columns the body
// [[1,"x"],null,[2]] gives row sizes 2, 0 and 1, and a null row keeps its place instead of being
// dropped. Code that reads cells by column index therefore has to check the row's own size first.
TEST(TableFromResults, KeepsRowsAsSentWhateverTheColumns) {
  struct Case {
    const char* name;
    const char* body;
    size_t columns;
    std::vector<size_t> rowSizes;
  };
  const Case kCases[] = {
      {"short, null and full rows", R"({"result":{"meta":[{"name":"a"},{"name":"b"}],"data":[[1,"x"],null,[2]]}})",
       2, {2, 0, 1}},
      {"no columns keeps all rows", R"({"result":{"meta":[],"data":[[1],[2,3]]}})", 0, {1, 2}},
      {"rows longer than the columns", R"({"result":{"meta":[{"name":"a"}],"data":[[1,2,3]]}})", 1, {3}},
  };
  CapturedLog log;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = TableFromResults(decode(c.body), log.logger);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->Tables.size(), 1u);
    EXPECT_EQ(r->Tables[0].Columns.size(), c.columns);
    std::vector<size_t> sizes;
    for (const Row& row : r->Tables[0].Rows) sizes.push_back(row.size());
    EXPECT_EQ(sizes, c.rowSizes);
  }
}

// Two different gaps give the same error: no result at all, and a result that has column
// information but no data. The log must stay empty in both cases, so the check has to come before
// the line with the column names is written.
TEST(TableFromResults, FailsWithoutResultOrRows) {
  CapturedLog log;
  ResultResponse noResult;
  ResultResponse noRows;
  noRows.Result.emplace();
  noRows.Result->Meta.emplace_back().Name = "a";
  for (const ResultResponse* r : {&noResult, &noRows}) {
    auto t = TableFromResults(*r, log.logger);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().text(), "parsed response has no data");
  }
  EXPECT_TRUE(log.lines.empty());
}

// The ResultResponse is local to the lambda and is gone when the table is read. The rows must
// therefore own or share their storage; if they only pointed into the record, the last line would
// read freed memory.
TEST(TableFromResults, OutlivesTheRecordItWasMadeFrom) {
  CapturedLog log;
  auto table = [&] {
    const ResultResponse results = decode(R"({"result":{"meta":[{"name":"m"}],"data":[["still here"]]}})");
    return TableFromResults(results, log.logger);
  }();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ((*table->Tables[0].Rows[0].begin()).asString(), "still here");
}

// Makes a cell from one JSON value, so the quotes in a row decide its kind: -2.7 is a number and
// "-12" in quotes is a text.
CellValue cell(std::string_view json) { return testing::cellOf(json); }

// Numbers and texts take different routes. A number goes through a double, so 9007199254740993,
// which is 2^53 + 1, comes back as 9007199254740992. A text is parsed digit by digit and stays
// exact up to both ends of the 64-bit range. That is why -9223372036854775808 gives 0 as a number,
// where both range ends are treated as out of range, but the true minimum as a text.
TEST(ConvertToInt, TruncatesNumbersAndParsesDecimalTexts) {
  struct Case {
    const char* name;
    const char* json;
    int64_t want;
  };
  const Case kCases[] = {
      {"negative fraction toward zero", "-2.7", -2},
      {"positive fraction toward zero", "3.9", 3},
      {"2^31 stays 64-bit", "2147483648", 2147483648},
      {"2^32 + 1 stays 64-bit", "4294967297", 4294967297},
      {"largest float below 2^63", "9223372036854774784", 9223372036854774784},
      {"2^63 gives 0", "9223372036854775808", 0},
      {"-2^63 gives 0", "-9223372036854775808", 0},
      {"1e300 gives 0", "1e300", 0},
      {"beyond 2^53 truncates the float", "9007199254740993", 9007199254740992},
      {"text", R"("-12")", -12},
      {"text with plus", R"("+7")", 7},
      {"text of 2^32 + 1", R"("4294967297")", 4294967297},
      {"text of the largest", R"("9223372036854775807")", std::numeric_limits<int64_t>::max()},
      {"text of the smallest", R"("-9223372036854775808")", std::numeric_limits<int64_t>::min()},
      {"text with leading zeros", R"("007")", 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = convertToInt(cell(c.json));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// A row for a conversion that must fail, shared by the integer and the float test.
struct FailCase {
  const char* name;
  const char* json;
  const char* want;
};

// Templated because the two converters return different value types. A failed ASSERT leaves only
// this helper, so the remaining rows are skipped while the calling test carries on.
template <class Convert>
void expectFailures(Convert convert, std::span<const FailCase> cases) {
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = convert(cell(c.json));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// The error names the cell's kind and repeats its value, with texts shown without quotes. The
// leading blank of " 1" therefore shows as two blanks before the 1, and an empty text leaves the
// message ending in a blank. Fractions are cut off for numbers but refused in texts: 3.9 gives 3,
// while "4.2" in quotes fails.
TEST(ConvertToInt, RejectsOtherKindsAndBadTexts) {
  const FailCase kCases[] = {
      {"fraction text", R"("4.2")", "unexpected type, cannot convert to int type string with a value of 4.2"},
      {"boolean", "true", "unexpected type, cannot convert to int type bool with a value of true"},
      {"text beyond 64 bits", R"("9223372036854775808")",
       "unexpected type, cannot convert to int type string with a value of 9223372036854775808"},
      {"leading space", R"(" 1")", "unexpected type, cannot convert to int type string with a value of  1"},
      {"empty text", R"("")", "unexpected type, cannot convert to int type string with a value of "},
      {"sign only", R"("+")", "unexpected type, cannot convert to int type string with a value of +"},
      {"two signs", R"("+-1")", "unexpected type, cannot convert to int type string with a value of +-1"},
      {"underscore", R"("1_000")", "unexpected type, cannot convert to int type string with a value of 1_000"},
      {"list", "[1,2]", "unexpected type, cannot convert to int type list with a value of [1,2]"},
      {"object", R"({"a":1})", R"(unexpected type, cannot convert to int type object with a value of {"a":1})"},
      {"null", "null", "unexpected type, cannot convert to int type null with a value of null"},
  };
  expectFailures(convertToInt, kCases);
}

// Unlike the integer converter, this one takes no texts, not even "2.5".
TEST(ConvertToFloat, PassesNumbersAndRejectsEverythingElse) {
  EXPECT_EQ(convertToFloat(cell("2.5")).value(), 2.5);
  EXPECT_EQ(convertToFloat(cell("3")).value(), 3.0);
  // 2^64 - 1 has no exact double, so the nearest one, 2^64, is expected.
  EXPECT_EQ(convertToFloat(cell("18446744073709551615")).value(), 18446744073709551616.0);
  const FailCase kCases[] = {
      {"text", R"("2.5")", "unexpected type, cannot convert to int type string with a value of 2.5"},
      {"boolean", "false", "unexpected type, cannot convert to int type bool with a value of false"},
      {"null", "null", "unexpected type, cannot convert to int type null with a value of null"},
  };
  expectFailures(convertToFloat, kCases);
}

TEST(AppendTableResponseJson, WritesFieldNamesAsKeysAndEmptyListsAsNull) {
  CapturedLog log;
  auto withColumns = TableFromResults(
      decode(R"({"result":{"meta":[{"name":"a_b","type":"String"}],"data":[["x<y",1e21],null,[]]}})"), log.logger);
  auto noColumns = TableFromResults(decode(R"({"result":{"data":[[{"k":[true]}]]}})"), log.logger);
  ASSERT_TRUE(withColumns && noColumns);
  std::string out;
  appendTableResponseJson(out, *withColumns);
  EXPECT_EQ(out,
            R"({"Tables":[{"TableName":"Table_0","Columns":[{"ColumnName":"A B","DataType":"String","ColumnType":"string"}],)"
            R"("Rows":[["x\u003cy",1e+21],null,[]]}]})");
  // The function appends to the text it is given, so the buffer must be emptied before each new
  // comparison.
  out.clear();
  appendTableResponseJson(out, *noColumns);
  EXPECT_EQ(out, R"({"Tables":[{"TableName":"Table_0","Columns":null,"Rows":[[{"k":[true]}]]}]})");
  out.clear();
  appendTableResponseJson(out, TableResponse{});
  EXPECT_EQ(out, R"({"Tables":null})");
}

// The same row count and seed must give the same bytes, and another seed must give different ones.
// Other code can then rebuild a body from these two numbers alone.
TEST(GeneratedBody, IsDeterministicAndRoundTripsThroughTheTable) {
  const std::string body = detail::generateResultsBody({.rows = 300, .seed = 11});
  EXPECT_EQ(body, detail::generateResultsBody({.rows = 300, .seed = 11}));
  EXPECT_NE(body, detail::generateResultsBody({.rows = 300, .seed = 12}));

  CapturedLog log;
  auto table = TableFromResults(decode(body), log.logger);
  ASSERT_TRUE(table.has_value()) << table.error().text();
  const Table& t = table->Tables[0];
  const auto columns = detail::generatedColumns();
  ASSERT_EQ(t.Columns.size(), columns.size());
  std::vector<std::string> columnTypes;
  for (const Column& c : t.Columns) columnTypes.push_back(c.ColumnType);
  // The order follows generatedColumns, and the positions matter below, where the cells at index 4
  // and 5 are converted to an integer and a float.
  EXPECT_EQ(columnTypes, (std::vector<std::string>{"timestamp", "string", "string", "string", "int", "decimal", "int",
                                                   "dynamic", "dynamic", "dynamic", "string", "dynamic"}));
  EXPECT_EQ(t.Columns[0].ColumnName, "Event Time");

  ASSERT_EQ(t.Rows.size(), 300u);
  int64_t lastTime = 0;
  // One counter per kind of cell, indexed by the enum's number. A kind numbered 6 or higher would
  // write past the end, so this size has to grow with the enum.
  std::vector<int> seenKinds(6);
  for (const Row& row : t.Rows) {
    ASSERT_EQ(row.size(), columns.size());
    auto it = row.begin();
    const auto time = parseInt64((*it).asString());  // epoch milliseconds as text, never decreasing
    ASSERT_TRUE(time.has_value());
    EXPECT_GE(*time, lastTime);
    lastTime = *time;
    for (const CellValue c : row) ++seenKinds[static_cast<size_t>(c.kind())];
    EXPECT_TRUE(convertToInt(*std::next(row.begin(), 4)).has_value());    // bytes_sent
    EXPECT_TRUE(convertToFloat(*std::next(row.begin(), 5)).has_value());  // score
  }
  for (int n : seenKinds) EXPECT_GT(n, 0);  // every kind of cell occurs

  // Written out and read again, the table gives the same JSON.
  std::string once;
  appendTableResponseJson(once, *table);
  // Cuts the rows out of the written table and wraps them as a new result body. Skipping 7
  // characters passes the key "Rows": itself, and dropping 3 at the end removes the closing }]} of
  // the table, the list and the whole object. This relies on there being one table with Rows as
  // its last key.
  const std::string rebuilt = R"({"result":{"data":)" +
                              once.substr(once.find("\"Rows\":") + 7, once.size() - once.find("\"Rows\":") - 7 - 3) +
                              "}}";
  auto again = TableFromResults(decode(rebuilt), log.logger);
  ASSERT_TRUE(again.has_value());
  // The rebuilt body has no column information, so the second table starts without columns; they
  // are copied over so that the two texts can be compared whole.
  again->Tables[0].Columns = t.Columns;
  std::string twice;
  appendTableResponseJson(twice, *again);
  EXPECT_EQ(twice, once);
}

}  // namespace
}  // namespace plugin
