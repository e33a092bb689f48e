/*
 * Checks the path from parsed cells to typed data frames, first one converter at a time, then
 * whole tables through ToDataFrames. A column's type string picks its converter in
 * columnTypeConverters(), which also fixes the field type of the frame. ToDataFrames takes the
 * table named Table_0, fills one frame row by row and stops with an error at an unknown type or a
 * bad cell. The last tests cover the size limit checked before sending and the wording of the
 * notice for truncated results.
 */
#include "plugin/models/column_converters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "plugin/models/parsed_cells.h"
#include "sdk/frames/arrow.h"
#include "sdk/host/data.h"

namespace plugin {
namespace {

using sdk::FieldValue;
using Converter = common::Result<FieldValue> (*)(const CellValue&);

// Prefixes the value with the alternative it is held in, so one string comparison checks type and
// value together: 5 as int32 and 5 as int64 give different texts. std::visit needs a usable
// overload for every alternative of FieldValue.
std::string show(const FieldValue& v) {
  struct {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(std::string_view s) const { return "text:" + std::string(s); }
    std::string operator()(const std::string& s) const { return "text:" + s; }
    std::string operator()(sdk::Time t) const {
      const auto ns = t.time_since_epoch().count();
      // Division in C++ rounds toward zero, but the fraction must not be negative, so times before
      // 1970 borrow a second. For -1,500,000,000 ns the quotient is -1 and the remainder
      // -500,000,000; the seconds become -2 and the nanoseconds 500,000,000, which prints as
      // 23:59:58.5.
      common::Instant i{ns / 1'000'000'000 - (ns % 1'000'000'000 < 0), static_cast<int32_t>(((ns % 1'000'000'000) + 1'000'000'000) % 1'000'000'000), 0};
      return "time:" + common::formatRFC3339Nano(i);
    }
    std::string operator()(int32_t n) const { return "int32:" + std::to_string(n); }
    std::string operator()(int64_t n) const { return "int64:" + std::to_string(n); }
    std::string operator()(double d) const {
      std::string out = "float:";
      common::appendJsonNumber(out, d);
      // JSON has no NaN or infinity, so for these the whole text is replaced, prefix included,
      // whatever appendJsonNumber added.
      if (std::isnan(d)) out = "float:NaN";
      else if (std::isinf(d)) out = d > 0 ? "float:+Inf" : "float:-Inf";
      return out;
    }
    std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
  } visitor;
  return std::visit(visitor, v);
}

TEST(ColumnConverters, ConvertCellsOrFailWithTheirTexts) {
  struct Case {
    const char* name;
    Converter fn;
    std::string_view cell;
    std::string want;  // show() of the value, or "error:" and the text
  };
  // A null cell stays null in a string column but becomes the text "null" in a dynamic one, which
  // writes each cell as JSON and so keeps the quotes around strings. Datetimes are shifted to UTC:
  // 10:15:30.25+01:00 is 09:15:30.25Z. Integers drop the fraction, 3.9 giving 3. The text
  // "9007199254740993" is 2^53+1 and keeps its last digit, which a detour through a double would
  // lose. For decimal text, 1e-400 quietly becomes 0, while 1e400 is an error.
  const Case kCases[] = {
      {"string null", stringColumnConverter, "null", "null"},
      {"string text", stringColumnConverter, R"("a")", "text:a"},
      {"string number", stringColumnConverter, "5", "text:5"},
      {"string list", stringColumnConverter, "[1,\"x\"]", R"(text:[1,"x"])"},
      {"dynamic null", dynamicColumnConverter, "null", "text:null"},
      {"dynamic 100", dynamicColumnConverter, "100", "text:100"},
      {"dynamic 1e21", dynamicColumnConverter, "1e21", "text:1e+21"},
      {"dynamic 1e-7", dynamicColumnConverter, "0.0000001", "text:1e-07"},
      {"dynamic html", dynamicColumnConverter, R"("a<b")", R"(text:"a\u003cb")"},
      {"dynamic list", dynamicColumnConverter, "[true,null]", "text:[true,null]"},
      // Numbers are written as the doubles they become: exact up to 2^53, shortest digits beyond.
      {"dynamic 2^53", dynamicColumnConverter, "[9007199254740992,-9007199254740992]",
       "text:[9007199254740992,-9007199254740992]"},
      {"dynamic 2^53+1", dynamicColumnConverter, "9007199254740993", "text:9007199254740992"},
      {"dynamic largest uint64", dynamicColumnConverter, "18446744073709551615", "text:18446744073709552000"},
      {"dynamic smallest int64", dynamicColumnConverter, "-9223372036854775808", "text:-9223372036854776000"},
      {"datetime", datetimeColumnConverter, R"("2024-03-01T10:15:30.25+01:00")", "time:2024-03-01T09:15:30.25Z"},
      {"datetime null", datetimeColumnConverter, "null", "null"},
      {"datetime bad", datetimeColumnConverter, R"("2024-03-01")",
       R"(error:parsing time "2024-03-01" as RFC 3339: expected YYYY-MM-DDTHH:MM:SS)"},
      {"datetime number", datetimeColumnConverter, "5",
       "error:unexpected type, expected string but got type float64 with a value of 5"},
      {"timestamp keeps ms", timestampColumnConverter, R"("1700000000123")", "time:2023-11-14T22:13:20.123Z"},
      {"timestamp negative", timestampColumnConverter, R"("-1500")", "time:1969-12-31T23:59:58.5Z"},
      {"timestamp number", timestampColumnConverter, "1700000000123",
       "error:unexpected type, expected string but got type float64 with a value of 1700000000123"},
      {"timestamp date text", timestampColumnConverter, R"("2024-01-01")",
       "error:unexpected type, expected string with epoch time value but got type string with a value of 2024-01-01"},
      {"timestamp beyond frame range", timestampColumnConverter, R"("9223372036854775807")",
       "error:time value 9223372036854775807 is out of the range a frame can hold"},
      {"real number", realColumnConverter, "2.5", "float:2.5"},
      {"real NaN text", realColumnConverter, R"("NaN")", "float:NaN"},
      {"real -Infinity", realColumnConverter, R"("-Infinity")", "float:-Inf"},
      {"real other text", realColumnConverter, R"("x")",
       "error:unexpected type, expected a JSON number but got type string with a value of x"},
      {"real bool", realColumnConverter, "true",
       "error:unexpected type, cannot convert to int type bool with a value of true"},
      {"bool", boolColumnConverter, "false", "bool:false"},
      {"bool text", boolColumnConverter, R"("true")",
       "error:unexpected type, expected bool but got got type string with a value of true"},
      {"int 3.9", intColumnConverter, "3.9", "int64:3"},
      {"int 2^31 keeps its value", intColumnConverter, "2147483648", "int64:2147483648"},
      {"int text", intColumnConverter, R"("12")", "int64:12"},
      {"int null", intColumnConverter, "null", "null"},
      {"int bool", intColumnConverter, "true",
       "error:unexpected type, cannot convert to int type bool with a value of true"},
      {"long big text", longColumnConverter, R"("9007199254740993")", "int64:9007199254740993"},
      {"decimal number", decimalColumnConverter, "1.5", "float:1.5"},
      {"decimal text", decimalColumnConverter, R"("2.25")", "float:2.25"},
      {"decimal signed exponent", decimalColumnConverter, R"("+1e3")", "float:1000"},
      {"decimal inf any case", decimalColumnConverter, R"("-INFINITY")", "float:-Inf"},
      {"decimal underflow", decimalColumnConverter, R"("1e-400")", "float:0"},
      {"decimal bad", decimalColumnConverter, R"("abc")", R"(error:strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"decimal overflow", decimalColumnConverter, R"("1e400")",
       R"(error:strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"decimal bool", decimalColumnConverter, "false",
       "error:unexpected type, cannot convert to int type bool with a value of false"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = c.fn(testing::cellOf(c.cell));
    // Success and failure end up in the same string, so a converter that succeeds where an error
    // is expected, or the reverse, shows both texts in the failure message.
    EXPECT_EQ(got ? show(*got) : "error:" + got.error().text(), c.want);
  }
}

// Keys are matched by exact case: "string" is a column type, "String" is not. The dynamic type
// maps to a field that cannot be null, which is why its converter turns null into text.
TEST(ColumnConverters, TableHasElevenExactEntries) {
  const auto& table = columnTypeConverters();
  EXPECT_EQ(table.size(), 11u);
  EXPECT_EQ(table.at("int").outputFieldType, sdk::FieldType::NullableInt64);
  EXPECT_EQ(table.at("dynamic").outputFieldType, sdk::FieldType::String);
  EXPECT_EQ(table.count("String"), 0u);
}

TEST(ToDataFrames, BuildsOneTypedFrameWithQueryAndColumnTypes) {
  // The third member of each column, not the second, selects the converter and is what ends up in
  // ColumnTypes.
  Table t;
  t.TableName = "Table_0";
  t.Columns = {{"Time", "DateTime", "timestamp"}, {"User", "String", "string"}, {"Count", "Int", "int"},
               {"Tags", "Dynamic", "dynamic"}};
  // The three rows are a full one, one that stops after two cells with an explicit null, and an
  // empty one.
  t.Rows = testing::rowsOf(R"([["1700000000000","ann",3,[1]],["1700000001000",null],[]])");
  TableResponse response;
  // Placed ahead of Table_0 so that picking the first table instead of the named one would fail
  // the test.
  response.Tables.push_back(Table{"Other", {}, {}});
  response.Tables.push_back(t);

  const auto frames = ToDataFrames(response, "events | take 3");
  ASSERT_TRUE(frames.has_value()) << frames.error().text();
  ASSERT_EQ(frames->size(), 1u);
  const sdk::Frame& f = frames->front();
  EXPECT_EQ(f.name, "");
  ASSERT_EQ(f.fields.size(), 4u);
  EXPECT_EQ(f.fields[0].name, "Time");
  EXPECT_EQ(f.fields[2].type(), sdk::FieldType::NullableInt64);
  // The empty row still counts, so rows line up with the service's answer even when they carry no
  // cells.
  EXPECT_EQ(f.rows(), 3u);
  EXPECT_EQ(f.fields[1].values.text(0), "ann");
  EXPECT_TRUE(f.fields[1].values.isNull(1));  // short row: missing cells stay null
  EXPECT_TRUE(f.fields[2].values.isNull(2));
  EXPECT_EQ(f.fields[3].values.text(0), "[1]");
  EXPECT_EQ(f.fields[3].values.text(1), "");  // dynamic: empty text, not "null"
  ASSERT_TRUE(f.meta.has_value());
  EXPECT_EQ(f.meta->executedQueryString, "events | take 3");
  EXPECT_EQ(f.meta->custom, R"({"ColumnTypes":["timestamp","string","int","dynamic"]})");
  EXPECT_TRUE(f.meta->notices.empty());
}

TEST(ToDataFrames, FailsOnMissingTableUnknownTypeAndFirstBadCell) {
  // An answer without any table is an error, unlike a Table_0 that is present but empty.
  EXPECT_EQ(ToDataFrames({}, "q").error().text(), "no data as Table_0 table is missing from the the response");

  Table t;
  t.TableName = "Table_0";
  // Both "vector" and "money" are unknown, and the error names the one that comes first in column
  // order. The table has no rows, so types are checked even when there is no cell to convert.
  t.Columns = {{"A", "X", "string"}, {"B", "Y", "vector"}, {"C", "Z", "money"}};
  EXPECT_EQ(ToDataFrames(TableResponse{{t}}, "q").error().text(), "unsupported analytics column type vector");

  t.Columns = {{"A", "Bool", "bool"}, {"B", "Int", "int"}};
  // The first row is good, and both cells of the second are bad. The expected text is that of the
  // bool cell, the earlier one in the row.
  t.Rows = testing::rowsOf(R"([[true,1],[1,"x"]])");
  EXPECT_EQ(ToDataFrames(TableResponse{{t}}, "q").error().text(),
            "unexpected type, expected bool but got got type float64 with a value of 1");
}

// The fewest bytes an encoding takes decide, before any frame is built, whether it could be sent:
// here 64 + 32 + 1 bits a row (time, text offset, bool; a field without nulls has no validity bits).
TEST(FrameCanBeSent, RefusesRowsWhoseFixedWidthsAlonePassTheLargestAnswer) {
  Table t;
  t.TableName = "Table_0";
  t.Columns = {{"Time", "DateTime", "timestamp"}, {"User", "String", "string"}, {"Ok", "Bool", "bool"}};
  // Without rows the frame still has its three typed fields, and those are all the size estimate
  // needs; the row count is passed separately.
  const auto frames = ToDataFrames(TableResponse{{t}}, "q");
  ASSERT_TRUE(frames.has_value()) << frames.error().text();
  const sdk::Frame& shape = frames->front();
  // 800 rows of 97 bits are 77,600 bits, or 9,700 bytes.
  EXPECT_EQ(sdk::arrowBytesAtLeast(shape, 800), 9'700u);
  // Eight rows take 97 bytes, so the division gives the rows that fit, short by less than one such
  // group. Adding 800 rows, 9,700 bytes, is therefore certain to pass the limit, and taking 1,600
  // off again lands the same distance below it.
  const size_t rows = sdk::kMaxResponseBytes / 97 * 8 + 800;  // just past the largest answer
  EXPECT_TRUE(frameCanBeSent(shape, rows - 1600));
  const auto refused = frameCanBeSent(shape, rows);
  ASSERT_FALSE(refused);
  // The message quotes the same lower bound the decision rests on, so the expected number is
  // computed instead of written out.
  EXPECT_EQ(refused.error().text(), "the result is too large to send to Grafana: at least " +
                                        std::to_string(sdk::arrowBytesAtLeast(shape, rows)) +
                                        " bytes; narrow the query or add a take/limit");
  // The estimate must stop at SIZE_MAX; a product that wrapped round could come out small and let
  // an enormous result through.
  EXPECT_EQ(sdk::arrowBytesAtLeast(shape, SIZE_MAX), SIZE_MAX) << "no overflow";
}

// A table without columns is a valid answer and still yields a frame, so the query metadata is
// kept. Its ColumnTypes is null, not an empty list.
TEST(ToDataFrames, EmptyTableGivesOneFrameWithoutFields) {
  Table t;
  t.TableName = "Table_0";
  const auto frames = ToDataFrames(TableResponse{{t}}, "q");
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->front().fields.empty());
  EXPECT_EQ(frames->front().meta->custom, R"({"ColumnTypes":null})");
}

// Thousands are separated by commas from 1,000 up, so 999 has none. The last case uses the largest
// signed 64-bit value, where the grouping has the most digits to handle.
TEST(TruncatedResultNotice, WritesTheCountsAsPeopleReadThem) {
  EXPECT_EQ(truncatedResultNotice(100, 5000),
            "the service returned 100 of 5,000 rows; narrow the time range or add a take/limit");
  EXPECT_EQ(truncatedResultNotice(0, 999), "the service returned 0 of 999 rows; narrow the time range or add a take/limit");
  EXPECT_EQ(truncatedResultNotice(1234567, 9'223'372'036'854'775'807),
            "the service returned 1,234,567 of 9,223,372,036,854,775,807 rows; narrow the time range or add a take/limit");
}

}  // namespace
}  // namespace plugin
