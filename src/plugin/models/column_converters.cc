#include "plugin/models/column_converters.h"

// GCC 12 with AddressSanitizer reports a false "may be used uninitialized" inside std::variant's
// move constructor when a converter's FieldValue is moved into its Result; the value is always set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "common/go_quote.h"
#include "common/time_parse.h"
#include "plugin/models/internal/cell_document.h"

namespace plugin {
using internal::CellAccess;

namespace {

using sdk::FieldType;
using sdk::FieldValue;
using Value = common::Result<FieldValue>;

std::unexpected<common::Error> unexpectedType(std::string_view expected, const CellValue& cell) {
  std::string msg = "unexpected type, expected ";
  msg.append(expected).append(" but got type ").append(cellTypeName(cell));
  msg.append(" with a value of ").append(cellValueText(cell));
  return std::unexpected(common::Error(std::move(msg)));
}

// Frames carry nanoseconds since the epoch in 64 bits (years 1677 to 2262); instants outside
// that range cannot be shown and fail rather than wrap around.
std::optional<sdk::Time> toFrameTime(const common::Instant& t) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (t.seconds > kMaxSeconds || t.seconds < -kMaxSeconds) return std::nullopt;
  return sdk::Time(std::chrono::nanoseconds(t.seconds * 1'000'000'000 + t.nanos));
}

Value frameTime(const common::Instant& t, const CellValue& cell) {
  const auto time = toFrameTime(t);
  if (!time) return common::fail("time value " + cellValueText(cell) + " is out of the range a frame can hold");
  return FieldValue(*time);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A decimal floating-point text with optional sign, fraction and exponent, or NaN/Inf/Infinity
// with optional sign in any letter case. Overflow is an error; underflow gives 0 or a denormal.
common::Result<double> parseFloat64(std::string_view text) {
  auto error = [&](std::string_view why) {
    std::string msg = "strconv.ParseFloat: parsing ";
    msg += common::goQuote(text);
    msg += ": ";
    msg += why;
    return common::fail(std::move(msg));
  };
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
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
  if (res.ptr != body.data() + body.size() || (res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
    return error("invalid syntax");
  }
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow the same way; strtod tells the two apart.
    const std::string copy(body);
    errno = 0;
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return error("value out of range");
  }
  return negative ? -value : value;
}

std::map<std::string, ColumnConverter, std::less<>> buildConverters() {
  auto entry = [](FieldType type, Value (*fn)(const CellValue&)) { return ColumnConverter{type, fn}; };
  return {
      {"string", entry(FieldType::NullableString, stringColumnConverter)},
      {"guid", entry(FieldType::NullableString, stringColumnConverter)},
      {"timespan", entry(FieldType::NullableString, stringColumnConverter)},
      {"dynamic", entry(FieldType::String, dynamicColumnConverter)},
      {"datetime", entry(FieldType::NullableTime, datetimeColumnConverter)},
      {"timestamp", entry(FieldType::NullableTime, timestampColumnConverter)},
      // 64-bit, so unsigned counts above 2^31 keep their value; ColumnTypes still says "int".
      {"int", entry(FieldType::NullableInt64, intColumnConverter)},
      {"long", entry(FieldType::NullableInt64, longColumnConverter)},
      {"real", entry(FieldType::NullableFloat64, realColumnConverter)},
      {"bool", entry(FieldType::NullableBool, boolColumnConverter)},
      {"decimal", entry(FieldType::NullableFloat64, decimalColumnConverter)},
  };
}

}  // namespace

const std::map<std::string, ColumnConverter, std::less<>>& columnTypeConverters() {
  static const auto table = buildConverters();
  return table;
}

Value stringColumnConverter(const CellValue& cell) {
  switch (cell.kind()) {
    case CellKind::Null: return FieldValue(std::monostate{});
    case CellKind::String: return FieldValue(cell.asString());
    default: return dynamicColumnConverter(cell);
  }
}

Value dynamicColumnConverter(const CellValue& cell) {
  std::string json;
  appendCellJson(json, cell);
  return FieldValue(std::move(json));
}

Value datetimeColumnConverter(const CellValue& cell) {
  switch (cell.kind()) {
    case CellKind::Null: return FieldValue(std::monostate{});
    case CellKind::String: {
      auto t = common::parseRFC3339(cell.asString());
      if (!t) return std::unexpected(std::move(t.error()));
      return frameTime(*t, cell);
    }
    default: return unexpectedType("string", cell);
  }
}

Value timestampColumnConverter(const CellValue& cell) {
  switch (cell.kind()) {
    case CellKind::Null: return FieldValue(std::monostate{});
    case CellKind::String: {
      const auto ms = parseInt64(cell.asString());
      if (!ms) return unexpectedType("string with epoch time value", cell);
      // The exact millisecond: events within one second must not collapse onto one instant.
      return frameTime(common::instantFromUnixMillis(*ms), cell);
    }
    default: return unexpectedType("string", cell);
  }
}

Value realColumnConverter(const CellValue& cell) {
  switch (cell.kind()) {
    case CellKind::Null: return FieldValue(std::monostate{});
    case CellKind::Number: return FieldValue(cell.asNumber());
    case CellKind::String: {
      const std::string_view s = cell.asString();
      if (s == "NaN") return FieldValue(std::numeric_limits<double>::quiet_NaN());
      if (s == "Infinity") return FieldValue(std::numeric_limits<double>::infinity());
      if (s == "-Infinity") return FieldValue(-std::numeric_limits<double>::infinity());
      return unexpectedType("a JSON number", cell);
    }
    default: {
      auto n = convertToInt(cell);  // fails for these kinds; its text is the one users see
      if (!n) return std::unexpected(std::move(n.error()));
      return FieldValue(static_cast<double>(*n));
    }
  }
}

Value boolColumnConverter(const CellValue& cell) {
  switch (cell.kind()) {
    case CellKind::Null: return FieldValue(std::monostate{});
    case CellKind::Bool: return FieldValue(cell.asBool());
    default: {
      // The doubled "got" is the text users have always seen.
      std::string msg = "unexpected type, expected bool but got got type ";
      msg.append(cellTypeName(cell)).append(" with a value of ").append(cellValueText(cell));
      return common::fail(std::move(msg));
    }
  }
}

Value intColumnConverter(const CellValue& cell) {
  if (cell.isNull()) return FieldValue(std::monostate{});
  auto n = convertToInt(cell);
  if (!n) return std::unexpected(std::move(n.error()));
  return FieldValue(*n);
}

Value longColumnConverter(const CellValue& cell) { return intColumnConverter(cell); }

Value decimalColumnConverter(const CellValue& cell) {
  switch (cell.kind()) {
    case CellKind::Null: return FieldValue(std::monostate{});
    case CellKind::String: {
      auto d = parseFloat64(cell.asString());
      if (!d) return std::unexpected(std::move(d.error()));
      return FieldValue(*d);
    }
    default: {
      auto d = convertToFloat(cell);
      if (!d) return std::unexpected(std::move(d.error()));
      return FieldValue(*d);
    }
  }
}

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

common::Result<sdk::FrameInputConverter<CellValue>> converterFrameForTable(const std::vector<Column>& columns,
                                                                          size_t rows, std::string_view queryText) {
  std::vector<std::string> names;
  FrameMD md;
  std::vector<ColumnConverter> converters;
  names.reserve(columns.size());
  md.ColumnTypes.reserve(columns.size());
  converters.reserve(columns.size());
  const auto& table = columnTypeConverters();
  for (const Column& c : columns) {
    names.push_back(c.ColumnName);
    md.ColumnTypes.push_back(c.ColumnType);
    const auto it = table.find(c.ColumnType);
    if (it == table.end()) return common::fail("unsupported analytics column type " + c.ColumnType);
    converters.push_back(it->second);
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

// The converters' common cases written straight into the column, without a FieldValue and a
// Result per cell, and with JSON text built in one reused buffer. They read the parser's element
// itself, so that a cell costs no call into the cell views. Returns false, storing nothing, for
// any cell it does not handle (every failure among them); the converter itself then decides, so
// values and error texts stay exactly the converters'.
using Element = simdjson::dom::element;
using ElementType = simdjson::dom::element_type;
using FastFill = bool (*)(sdk::Column& column, size_t row, Element cell, std::string& scratch);

bool stored(const common::Result<void>& r) { return r.has_value(); }

bool fillJson(sdk::Column& column, size_t row, Element cell, std::string& scratch) {
  scratch.clear();
  appendCellJson(scratch, CellAccess::value(cell));
  return stored(column.setText(row, scratch));
}

bool fillString(sdk::Column& column, size_t row, Element cell, std::string& scratch) {
  switch (cell.type()) {
    case ElementType::NULL_VALUE: return stored(column.setNull(row));
    case ElementType::STRING: return stored(column.setText(row, cell.get_string().value_unsafe()));
    default: return fillJson(column, row, cell, scratch);
  }
}

bool fillTime(sdk::Column& column, size_t row, const common::Instant& t) {
  const auto time = toFrameTime(t);
  return time && stored(column.setTime(row, *time));
}

bool fillTimestamp(sdk::Column& column, size_t row, Element cell, std::string&) {
  if (cell.type() == ElementType::NULL_VALUE) return stored(column.setNull(row));
  if (cell.type() != ElementType::STRING) return false;
  const auto ms = parseInt64(cell.get_string().value_unsafe());
  return ms && fillTime(column, row, common::instantFromUnixMillis(*ms));
}

bool fillDatetime(sdk::Column& column, size_t row, Element cell, std::string&) {
  if (cell.type() == ElementType::NULL_VALUE) return stored(column.setNull(row));
  if (cell.type() != ElementType::STRING) return false;
  const auto t = common::parseRFC3339(cell.get_string().value_unsafe());
  return t && fillTime(column, row, *t);
}

bool fillInt(sdk::Column& column, size_t row, Element cell, std::string&) {
  switch (cell.type()) {
    case ElementType::NULL_VALUE: return stored(column.setNull(row));
    case ElementType::INT64: {
      // Up to 2^53 the float that convertToInt goes through holds the integer exactly.
      constexpr int64_t kExact = int64_t{1} << 53;
      const int64_t n = cell.get_int64().value_unsafe();
      if (n >= -kExact && n <= kExact) return stored(column.setInt64(row, n));
      break;
    }
    default: break;
  }
  const auto n = convertToInt(CellAccess::value(cell));
  return n && stored(column.setInt64(row, *n));
}

bool fillReal(sdk::Column& column, size_t row, Element cell, std::string&) {
  switch (cell.type()) {
    case ElementType::NULL_VALUE: return stored(column.setNull(row));
    case ElementType::INT64:
    case ElementType::UINT64:
    case ElementType::DOUBLE: return stored(column.setFloat64(row, cell.get_double().value_unsafe()));
    default: return false;
  }
}

bool fillBool(sdk::Column& column, size_t row, Element cell, std::string&) {
  switch (cell.type()) {
    case ElementType::NULL_VALUE: return stored(column.setNull(row));
    case ElementType::BOOL: return stored(column.setBool(row, cell.get_bool().value_unsafe()));
    default: return false;
  }
}

// The fast path of a converter, or nullptr when it has none.
FastFill fastFillFor(const ColumnConverter& converter) {
  using Fn = common::Result<FieldValue> (*)(const CellValue&);
  const Fn* fn = converter.convert.target<Fn>();
  if (fn == nullptr) return nullptr;
  if (*fn == stringColumnConverter) return fillString;
  if (*fn == dynamicColumnConverter) return fillJson;
  if (*fn == timestampColumnConverter) return fillTimestamp;
  if (*fn == datetimeColumnConverter) return fillDatetime;
  if (*fn == intColumnConverter || *fn == longColumnConverter) return fillInt;
  if (*fn == realColumnConverter) return fillReal;
  if (*fn == boolColumnConverter) return fillBool;
  return nullptr;
}

}  // namespace

namespace {

// Below this many cells a table is filled on the calling thread alone.
constexpr size_t kParallelCells = size_t{1} << 18;
constexpr size_t kMaxFillThreads = 4;

// Rows filled on the calling thread first, all columns, to weigh the columns for the threads.
constexpr size_t kSampleRows = 2048;

// Estimated work of filling a column's first rows, in nanoseconds of a typical core (measured on
// generated bodies). JSON text is written value by value, so it costs by its length; copied text
// costs little more than its cells; other values only by their count.
uint64_t fillCost(FastFill fill, size_t cells, size_t textBytes) {
  if (fill == fillJson || fill == nullptr) return cells * 20 + textBytes * 6;
  if (fill == fillString || fill == fillDatetime) return cells * 30 + textBytes / 8;
  return cells * 10;
}

// The first failure among one group's cells, in row order.
struct CellFailure {
  size_t row = 0;
  size_t column = 0;
  common::Error error;
};

// Fills the columns of one group (and reports cells past the last column when `overflow`) in rows
// [beginRow, endRow), row by row, stopping at the group's first failure. Groups touch disjoint
// fields, so they can run at the same time; the parsed cells are only read.
std::optional<CellFailure> fillGroup(const Table& table, size_t beginRow, size_t endRow,
                                     const std::vector<FastFill>& fast, const std::vector<uint8_t>& inGroup,
                                     bool overflow, sdk::FrameInputConverter<CellValue>& converter) {
  std::vector<sdk::Field>& fields = converter.frame().fields;
  std::string scratch;
  for (size_t j = beginRow; j < endRow; ++j) {
    size_t k = 0;
    for (const Element cell : CellAccess::array(table.Rows[j])) {
      // A row longer than the columns goes to the converter, which reports it.
      const bool mine = k < fast.size() ? inGroup[k] != 0 : overflow;
      if (mine) {
        const bool done = k < fast.size() && fast[k] != nullptr && fast[k](fields[k].values, j, cell, scratch);
        if (!done) {
          if (auto r = converter.set(k, j, CellAccess::value(cell)); !r) return CellFailure{j, k, std::move(r.error())};
        }
      }
      ++k;
    }
  }
  return std::nullopt;
}

// How many threads fill a table of `rows` rows and `columns` columns.
size_t fillThreads(size_t rows, size_t columns) {
  if (rows <= kSampleRows || rows * columns < kParallelCells) return 1;
  const auto cores = static_cast<size_t>(std::thread::hardware_concurrency());
  return std::max<size_t>(std::min({cores, kMaxFillThreads, columns}), 1);
}

// `threads` groups of columns of about equal cost, the costliest placed first.
std::vector<std::vector<uint8_t>> columnGroups(const std::vector<uint64_t>& costs, size_t threads) {
  std::vector<size_t> order(costs.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return costs[a] > costs[b]; });
  std::vector<std::vector<uint8_t>> groups(threads, std::vector<uint8_t>(costs.size(), 0));
  std::vector<uint64_t> load(threads, 0);
  for (size_t k : order) {
    const size_t g = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    groups[g][k] = 1;
    load[g] += costs[k];
  }
  return groups;
}

}  // namespace

common::Result<std::vector<sdk::Frame>> ToDataFrames(const TableResponse& response, std::string_view queryText) {
  const Table* table = nullptr;
  for (const Table& t : response.Tables) {
    if (t.TableName == "Table_0") {
      table = &t;
      break;
    }
  }
  if (table == nullptr) return common::fail("no data as Table_0 table is missing from the the response");

  auto converter = converterFrameForTable(table->Columns, table->Rows.size(), queryText);
  if (!converter) return std::unexpected(std::move(converter.error()));
  std::vector<FastFill> fast;
  fast.reserve(table->Columns.size());
  // Every type was found when the frame was made.
  for (const Column& c : table->Columns) fast.push_back(fastFillFor(columnTypeConverters().find(c.ColumnType)->second));
  // Large tables are filled by several threads, each with its own columns, grouped by what the
  // first rows cost (a JSON cell can cost ten times a copied text); the failure reported is the
  // first in row order, as if the cells were converted one after the other.
  const size_t threads = fillThreads(table->Rows.size(), fast.size());
  size_t beginRow = 0;
  std::vector<std::vector<uint8_t>> groups(1, std::vector<uint8_t>(fast.size(), 1));
  if (threads > 1) {
    if (auto failure = fillGroup(*table, 0, kSampleRows, fast, groups[0], true, *converter)) {
      return std::unexpected(std::move(failure->error));
    }
    std::vector<uint64_t> costs(fast.size());
    for (size_t k = 0; k < fast.size(); ++k) {
      const sdk::Column& filled = converter->frame().fields[k].values;
      const bool text = sdk::kindOf(filled.type()) == sdk::ValueKind::Text;
      costs[k] = fillCost(fast[k], kSampleRows, text ? filled.textBytes().size() : 0);
    }
    groups = columnGroups(costs, threads);
    beginRow = kSampleRows;
  }
  std::vector<std::optional<CellFailure>> failures(groups.size());
  std::vector<std::exception_ptr> thrown(groups.size());
  auto run = [&](size_t g) {
    try {
      failures[g] = fillGroup(*table, beginRow, table->Rows.size(), fast, groups[g], g == 0, *converter);
    } catch (...) {
      thrown[g] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  for (size_t g = 1; g < groups.size(); ++g) {
    try {
      workers.emplace_back(run, g);
    } catch (const std::system_error&) {
      run(g);  // no thread to be had: fill this group here
    } catch (const std::bad_alloc&) {
      run(g);  // nor memory for one (a failed start leaves `workers` as it was)
    }
  }
  run(0);
  for (std::thread& w : workers) w.join();
  for (const std::exception_ptr& e : thrown)
    if (e) std::rethrow_exception(e);  // out of memory, as on a single thread
  const CellFailure* first = nullptr;
  for (const auto& f : failures) {
    if (f && (first == nullptr || std::tie(f->row, f->column) < std::tie(first->row, first->column))) first = &*f;
  }
  if (first != nullptr) return std::unexpected(first->error);
  std::vector<sdk::Frame> frames;
  frames.push_back(std::move(*converter).takeFrame());
  return frames;
}

}  // namespace plugin
