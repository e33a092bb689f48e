/*
 * Turns the service's table cells into typed frame columns, and a whole results body into the
 * frame sent to Grafana. A lookup by column type name gives the frame field type and a writer,
 * which puts one cell into one row of a column or returns an error. FramesFromBody drives the
 * work: it offers the body to the parts route first and, if that declines, parses a table and lets
 * ToDataFrames check the size, fill the columns and add the figures. The lookup table is the one
 * piece of shared state and does not change once built.
 */
#include "plugin/models/column_converters.h"

// GCC 12 with AddressSanitizer reports a false "may be used uninitialized" inside std::variant's
// move constructor when a converter's FieldValue is moved into its Result; the value is always set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/ascii.h"
#include "common/go_quote.h"
#include "common/time_parse.h"
#include "plugin/models/internal/cell_document.h"
#include "plugin/models/internal/frame_fill.h"
#include "sdk/frames/arrow.h"
#include "sdk/host/data.h"
#include "plugin/models/internal/frame_in_parts.h"
#include "sdk/trace/span.h"

namespace plugin {
namespace {

using common::equalsIgnoreCase;

using sdk::FieldType;
using sdk::FieldValue;
using Value = common::Result<FieldValue>;

using Written = common::Result<void>;
using Element = simdjson::dom::element;
using ElementType = simdjson::dom::element_type;

// Each writer reads the parser's element behind the cell itself, so that a cell costs no call into
// the cell views on the common paths.
Element elementOf(const CellValue& cell) { return internal::CellAccess::element(cell); }

// The value is quoted in the message beside its kind, so a number in a datetime column reads
// "unexpected type, expected string but got type ... with a value of ...".
std::unexpected<common::Error> unexpectedType(std::string_view expected, const CellValue& cell) {
  std::string msg = "unexpected type, expected ";
  msg.append(expected).append(" but got type ").append(cellTypeName(cell));
  msg.append(" with a value of ").append(cellValueText(cell));
  return std::unexpected(common::Error(std::move(msg)));
}

// The cell is passed along just for the error text; the value written comes from `t`. An instant
// that toFrameTime cannot represent fails here instead of being clamped or wrapped.
Written writeTime(sdk::Column& column, size_t row, const common::Instant& t, const CellValue& cell) {
  const auto time = toFrameTime(t);
  if (!time) return common::fail("time value " + cellValueText(cell) + " is out of the range a frame can hold");
  return column.setTime(row, *time);
}

// A decimal floating-point text with optional sign, fraction and exponent, or NaN/Inf/Infinity
// with optional sign in any letter case. Overflow is an error; underflow gives 0 or a denormal.
common::Result<double> parseFloat64(std::string_view text) {
  // Quotes `text`, not `body`, so the message shows the input with its sign still on.
  auto error = [&](std::string_view why) {
    std::string msg = "strconv.ParseFloat: parsing ";
    msg += common::goQuote(text);
    msg += ": ";
    msg += why;
    return common::fail(std::move(msg));
  };
  // The sign comes off by hand because from_chars does not accept a leading plus. One sign is
  // removed at most: "+-5" leaves "-5", which does not start with a digit or a point and so is
  // invalid syntax.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // NaN ignores the sign, so "-nan" and "nan" give the same value; infinity keeps it.
  if (equalsIgnoreCase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equalsIgnoreCase(body, "inf") || equalsIgnoreCase(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // from_chars would also take "nan(...)" and texts without digits before an exponent; allow
  // digits, one point and an exponent only.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
    return error("invalid syntax");
  }
  double value = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so the end pointer has to be checked as
  // well: "12abc" yields 12 but stops at "a" and is refused. A result out of range is let through
  // to the step below, which sorts overflow from underflow.
  if (res.ptr != body.data() + body.size() || (res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
    return error("invalid syntax");
  }
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow the same way; strtod tells the two apart.
    const std::string copy(body);
    errno = 0;
    // "1e999" becomes infinity here and is an error, while "1e-999" becomes 0 and is returned. The
    // copy is needed because strtod reads up to a terminating zero, which a string_view does not
    // promise.
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return error("value out of range");
  }
  return negative ? -value : value;
}

// There is no null case: the field type paired with this writer is the non-nullable String, so a
// JSON null goes through appendCellJson like other values. `scratch` is cleared first because it
// may still hold the text of an earlier cell.
Written writeDynamic(sdk::Column& column, size_t row, CellValue cell, std::string& scratch) {
  scratch.clear();
  appendCellJson(scratch, cell);
  return column.setText(row, scratch);
}

// Strings go to the column straight from the parser's bytes, without quotes or escapes. Other
// kinds are not refused but written as their JSON, so a bare 42 in a guid column becomes the text
// 42.
Written writeString(sdk::Column& column, size_t row, CellValue cell, std::string& scratch) {
  const Element e = elementOf(cell);
  switch (e.type()) {
    case ElementType::NULL_VALUE: return column.setNull(row);
    // The unchecked accessors in these writers rely on the enclosing case having established the
    // element's type; a case moved or merged without its type check would read the wrong kind of
    // value.
    case ElementType::STRING: return column.setText(row, e.get_string().value_unsafe());
    default: return writeDynamic(column, row, cell, scratch);
  }
}

// Two kinds of failure stay apart: a string that is not RFC 3339 returns the parser's own error,
// and a cell that is not a string gets the type error.
Written writeDatetime(sdk::Column& column, size_t row, CellValue cell, std::string&) {
  const Element e = elementOf(cell);
  switch (e.type()) {
    case ElementType::NULL_VALUE: return column.setNull(row);
    case ElementType::STRING: {
      const auto t = common::parseRFC3339(e.get_string().value_unsafe());
      if (!t) return std::unexpected(t.error());
      return writeTime(column, row, *t, cell);
    }
    default: return unexpectedType("string", cell);
  }
}

// Epoch milliseconds are expected inside a JSON string: "1700000000123" is accepted, while the
// bare number 1700000000123 is refused as the wrong type.
Written writeTimestamp(sdk::Column& column, size_t row, CellValue cell, std::string&) {
  const Element e = elementOf(cell);
  switch (e.type()) {
    case ElementType::NULL_VALUE: return column.setNull(row);
    case ElementType::STRING: {
      const auto ms = parseInt64(e.get_string().value_unsafe());
      // The integer parser's own error is dropped for one that shows the cell and says what was
      // expected.
      if (!ms) return unexpectedType("string with epoch time value", cell);
      // The exact millisecond: events within one second must not collapse onto one instant.
      return writeTime(column, row, common::instantFromUnixMillis(*ms), cell);
    }
    default: return unexpectedType("string", cell);
  }
}

// Strings are limited to the three exact spellings of non-finite values, which JSON numbers cannot
// express. "1.5" or "nan" is an error here, although writeDecimal accepts both.
Written writeReal(sdk::Column& column, size_t row, CellValue cell, std::string&) {
  const Element e = elementOf(cell);
  switch (e.type()) {
    case ElementType::NULL_VALUE: return column.setNull(row);
    case ElementType::INT64:
    case ElementType::UINT64:
    // Integers are converted to double, so beyond 2^53 they may round: 9007199254740993 is stored
    // as 9007199254740992.
    case ElementType::DOUBLE: return column.setFloat64(row, e.get_double().value_unsafe());
    case ElementType::STRING: {
      const std::string_view s = e.get_string().value_unsafe();
      if (s == "NaN") return column.setFloat64(row, std::numeric_limits<double>::quiet_NaN());
      if (s == "Infinity") return column.setFloat64(row, std::numeric_limits<double>::infinity());
      if (s == "-Infinity") return column.setFloat64(row, -std::numeric_limits<double>::infinity());
      return unexpectedType("a JSON number", cell);
    }
    default: {
      auto n = convertToInt(cell);  // fails for these kinds; its text is the one users see
      if (!n) return std::unexpected(std::move(n.error()));
      return column.setFloat64(row, static_cast<double>(*n));
    }
  }
}

// Nothing is coerced: 0, 1 and the string "true" are errors, not booleans.
Written writeBool(sdk::Column& column, size_t row, CellValue cell, std::string&) {
  const Element e = elementOf(cell);
  switch (e.type()) {
    case ElementType::NULL_VALUE: return column.setNull(row);
    case ElementType::BOOL: return column.setBool(row, e.get_bool().value_unsafe());
    default: {
      // The doubled "got" is the text users have always seen.
      std::string msg = "unexpected type, expected bool but got got type ";
      msg.append(cellTypeName(cell)).append(" with a value of ").append(cellValueText(cell));
      return common::fail(std::move(msg));
    }
  }
}

// Plain integers take a short path; large integers, unsigned values, doubles, strings and the
// remaining kinds fall out of the switch to convertToInt, which decides whether they convert and
// words the error if not.
Written writeInt(sdk::Column& column, size_t row, CellValue cell, std::string&) {
  const Element e = elementOf(cell);
  switch (e.type()) {
    case ElementType::NULL_VALUE: return column.setNull(row);
    case ElementType::INT64: {
      // Up to 2^53 the float that convertToInt goes through holds the integer exactly.
      constexpr int64_t kExact = int64_t{1} << 53;
      const int64_t n = e.get_int64().value_unsafe();
      // Both bounds are inclusive: 9007199254740992 is written as it stands, while
      // 9007199254740993 leaves the switch and goes through convertToInt.
      if (n >= -kExact && n <= kExact) return column.setInt64(row, n);
      break;
    }
    default: break;
  }
  const auto n = convertToInt(cell);
  if (!n) return std::unexpected(n.error());
  return column.setInt64(row, *n);
}

// The column holds doubles, so "12.50" becomes 12.5 and digits beyond a double's precision are
// rounded away. Text gets the full rules of parseFloat64, including NaN and infinity in any letter
// case.
Written writeDecimal(sdk::Column& column, size_t row, CellValue cell, std::string&) {
  const Element e = elementOf(cell);
  if (e.type() == ElementType::NULL_VALUE) return column.setNull(row);
  // A decimal comes as text to keep its digits; any other kind is a number or convertToFloat's error.
  auto d = e.type() == ElementType::STRING ? parseFloat64(e.get_string().value_unsafe()) : convertToFloat(cell);
  if (!d) return std::unexpected(std::move(d.error()));
  return column.setFloat64(row, *d);
}

// Field type and writer must agree: writeInt calls setInt64 and so needs an Int64 field. Keys are
// matched exactly, letter case included, so "Int" would not be found. The transparent comparator
// allows a lookup by string_view without building a string.
std::map<std::string, ColumnConverter, std::less<>> buildConverters() {
  return {
      {"string", {FieldType::NullableString, writeString}},
      {"guid", {FieldType::NullableString, writeString}},
      {"timespan", {FieldType::NullableString, writeString}},
      {"dynamic", {FieldType::String, writeDynamic}},
      {"datetime", {FieldType::NullableTime, writeDatetime}},
      {"timestamp", {FieldType::NullableTime, writeTimestamp}},
      // 64-bit, so unsigned counts above 2^31 keep their value; ColumnTypes still says "int".
      {"int", {FieldType::NullableInt64, writeInt}},
      {"long", {FieldType::NullableInt64, writeInt}},
      {"real", {FieldType::NullableFloat64, writeReal}},
      {"bool", {FieldType::NullableBool, writeBool}},
      {"decimal", {FieldType::NullableFloat64, writeDecimal}},
  };
}

}  // namespace

// Built on the first call; the language makes that initialisation safe when several threads arrive
// together. Afterwards it is only read, so concurrent queries need no lock.
const std::map<std::string, ColumnConverter, std::less<>>& columnTypeConverters() {
  static const auto table = buildConverters();
  return table;
}

// Runs the column writer on a throwaway column of one row and reads that row back, so single cells
// follow the same rules and errors as whole columns.
Value convertCell(const ColumnConverter& converter, const CellValue& cell) {
  sdk::Column one(converter.outputFieldType, 1);
  std::string scratch;
  if (auto written = converter.write(one, 0, cell, scratch); !written) return std::unexpected(written.error());
  FieldValue value = one.value(0);
  // A text is a view into the column, which goes here.
  if (const auto* text = std::get_if<std::string_view>(&value)) return FieldValue(std::string(*text));
  return value;
}

// The field type and writer pairs in these wrappers repeat those in buildConverters, so a change
// to one must be made in the other too.
Value stringColumnConverter(const CellValue& cell) { return convertCell({FieldType::NullableString, writeString}, cell); }
Value dynamicColumnConverter(const CellValue& cell) { return convertCell({FieldType::String, writeDynamic}, cell); }
Value datetimeColumnConverter(const CellValue& cell) { return convertCell({FieldType::NullableTime, writeDatetime}, cell); }
Value timestampColumnConverter(const CellValue& cell) {
  return convertCell({FieldType::NullableTime, writeTimestamp}, cell);
}
Value realColumnConverter(const CellValue& cell) { return convertCell({FieldType::NullableFloat64, writeReal}, cell); }
Value boolColumnConverter(const CellValue& cell) { return convertCell({FieldType::NullableBool, writeBool}, cell); }
Value intColumnConverter(const CellValue& cell) { return convertCell({FieldType::NullableInt64, writeInt}, cell); }
Value longColumnConverter(const CellValue& cell) { return intColumnConverter(cell); }
Value decimalColumnConverter(const CellValue& cell) {
  return convertCell({FieldType::NullableFloat64, writeDecimal}, cell);
}

// Two columns give {"ColumnTypes":["int","string"]}; no columns give null, not an empty array.
std::string frameMDJson(const FrameMD& md) {
  common::JsonWriter w;
  w.beginObject();
  w.key("ColumnTypes");
  if (md.ColumnTypes.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const std::string& t : md.ColumnTypes) w.string(t);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

// Builds the frame's shape and metadata without reading a cell. Names, types and converters are
// collected in column order and must stay aligned by index. One unsupported column type fails the
// whole table.
common::Result<sdk::FrameInputConverter<CellValue>> converterFrameForTable(const std::vector<Column>& columns,
                                                                          size_t rows, std::string_view queryText) {
  std::vector<std::string> names;
  FrameMD md;
  std::vector<sdk::FieldConverter<CellValue>> converters;
  names.reserve(columns.size());
  md.ColumnTypes.reserve(columns.size());
  converters.reserve(columns.size());
  const auto& table = columnTypeConverters();
  for (const Column& c : columns) {
    names.push_back(c.ColumnName);
    md.ColumnTypes.push_back(c.ColumnType);
    const auto it = table.find(c.ColumnType);
    if (it == table.end()) return common::fail("unsupported analytics column type " + c.ColumnType);
    const ColumnConverter converter = it->second;
    converters.push_back({converter.outputFieldType, [converter](const CellValue& cell) { return convertCell(converter, cell); }});
  }
  sdk::FrameInputConverter<CellValue> converter(std::move(converters), rows);
  if (auto named = sdk::SetFieldNames(converter.frame(), std::move(names)); !named) {
    return std::unexpected(std::move(named.error()));
  }
  sdk::FrameMeta meta;
  meta.executedQueryString = std::string(queryText);
  meta.custom = frameMDJson(md);
  converter.frame().meta = std::move(meta);
  return converter;
}

namespace {

// Digits in groups of three, as people read counts: 5000 as "5,000".
std::string groupedDigits(int64_t value) {
  // A comma goes before a digit when the count of digits left is a multiple of three: 1234567 gets
  // one with six left and one with three, giving "1,234,567". The `i > sign` test keeps -123456
  // from becoming "-,123,456".
  const std::string digits = std::to_string(value);
  const size_t sign = value < 0 ? 1 : 0;
  std::string out = digits.substr(0, sign);
  for (size_t i = sign; i < digits.size(); ++i) {
    if (i > sign && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string truncatedResultNotice(int64_t received, int64_t total) {
  return "the service returned " + groupedDigits(received) + " of " + groupedDigits(total) +
         " rows; narrow the time range or add a take/limit";
}

void addResultFigures(sdk::Frame& frame, const ResultFigures& figures, size_t rowsReceived) {
  if (!frame.meta) frame.meta.emplace();
  std::vector<sdk::QueryStat>& stats = frame.meta->stats;
  // A figure the service did not report adds no stat, whereas a reported zero does.
  auto add = [&](const char* name, const char* unit, auto value) {
    if (value) stats.push_back({name, unit, static_cast<double>(*value)});
  };
  add("Elapsed time", "s", figures.Statistics.Elapsed);
  add("Rows read", "", figures.Statistics.RowsRead);
  add("Bytes read", "bytes", figures.Statistics.BytesRead);
  add("Rows returned", "", figures.Rows);
  add("Rows before limit", "", figures.RowsBeforeLimitAtLeast);
  const auto received = static_cast<int64_t>(rowsReceived);
  // Equal counts give no notice: 5000 rows received of 12000 warns, 5000 of 5000 does not.
  if (figures.TotalCount && *figures.TotalCount > received) {
    sdk::appendNotices(frame, {{sdk::NoticeSeverity::Warning, truncatedResultNotice(received, *figures.TotalCount)}});
  }
}

// The row count is a separate argument so that a frame without rows can be judged for the size it
// would reach. The figure is a lower bound: exceeding the limit proves the result too large, but
// passing does not prove that it fits.
common::Result<void> frameCanBeSent(const sdk::Frame& frame, size_t rows) {
  const size_t bytes = sdk::arrowBytesAtLeast(frame, rows);
  if (bytes <= sdk::kMaxResponseBytes) return {};
  return common::fail("the result is too large to send to Grafana: at least " + std::to_string(bytes) +
                      " bytes; narrow the query or add a take/limit");
}

common::Result<std::vector<sdk::Frame>> ToDataFrames(const TableResponse& response, std::string_view queryText) {
  const Table* table = nullptr;
  for (const Table& t : response.Tables) {
    if (t.TableName == "Table_0") {
      table = &t;
      break;
    }
  }
  if (table == nullptr) return common::fail("no data as Table_0 table is missing from the the response");

  // A frame of zero rows is built first to test the size, so an oversized result is refused before
  // its columns are allocated. The second call builds the frame that is really filled.
  auto shape = converterFrameForTable(table->Columns, 0, queryText);
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (auto sendable = frameCanBeSent(shape->frame(), table->Rows.size()); !sendable)
    return std::unexpected(std::move(sendable.error()));
  auto converter = converterFrameForTable(table->Columns, table->Rows.size(), queryText);
  if (!converter) return std::unexpected(std::move(converter.error()));
  if (auto filled = internal::fillFrame(*table, *converter); !filled) return std::unexpected(std::move(filled.error()));
  std::vector<sdk::Frame> frames;
  frames.push_back(std::move(*converter).takeFrame());
  addResultFigures(frames.back(), response.Figures, table->Rows.size());
  return frames;
}

// The body is moved only after the parts route has declined it, because the table route needs it
// whole. A failure names its step, so the caller can tell an unreadable body from a frame that
// could not be filled.
ResultsOutcome<std::vector<sdk::Frame>> FramesFromBody(std::string&& body, std::string_view queryText,
                                                       const sdk::Logger& log, std::vector<std::string>* sourceNames) {
  sdk::trace::Span span = sdk::trace::childOfCurrent("parse and fill");
  span.set("zk.results.body_bytes", static_cast<int64_t>(body.size()));
  sdk::trace::Scope inside(span);
  // The span gets one of two fixed texts; the detailed error, which may quote cell values, goes
  // back to the caller.
  auto failed = [&](ResultsFailure::Step step, common::Error error) {
    span.fail(step == ResultsFailure::Step::Body ? "the results body could not be read" : "the frame could not be filled");
    return std::unexpected(ResultsFailure{step, std::move(error)});
  };
  internal::PartsOutcome parts = internal::frameInParts(body, queryText, log, internal::kPartsMinBodyBytes,
                                                        internal::kPartBytes, sourceNames);
  // Only NotTaken leads on to the table route. A failure in the parts route is final and the body
  // is not tried again.
  if (!std::holds_alternative<internal::NotTaken>(parts)) {
    span.set("zk.results.route", std::string("parts"));
    if (auto* failure = std::get_if<ResultsFailure>(&parts)) return failed(failure->step, std::move(failure->error));
    sdk::Frame& frame = std::get<sdk::Frame>(parts);
    span.set("zk.results.rows", static_cast<int64_t>(frame.rows()));
    std::vector<sdk::Frame> frames;
    frames.push_back(std::move(frame));
    return frames;
  }
  span.set("zk.results.route", std::string("table"));
  sdk::trace::Span parse = span.child("parse");
  auto table = TableFromBody(std::move(body), log);
  // Ended here so that the span times the parse alone and not the fill that follows.
  parse.end();
  if (!table) return failed(ResultsFailure::Step::Body, std::move(table.error()));
  // Set before the fill, so the caller has the names even when ToDataFrames then fails.
  if (sourceNames) *sourceNames = columnSourceNames(table->Tables[0].Columns);
  sdk::trace::Span fill = span.child("fill");
  auto frames = ToDataFrames(*table, queryText);
  fill.end();
  if (!frames) return failed(ResultsFailure::Step::Frames, std::move(frames.error()));
  // front() is valid because ToDataFrames returns exactly one frame when it succeeds.
  span.set("zk.results.rows", static_cast<int64_t>(frames->front().rows()));
  return std::move(*frames);
}

}  // namespace plugin
