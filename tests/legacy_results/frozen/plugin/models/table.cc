/*
 * Turns a decoded results body into one table, converts single cells to numbers and writes table
 * responses as JSON. TableFromBody parses the body and hands the result to TableFromResults, which
 * derives each column's display name with detail::titleCase and its types with guessDataTypes,
 * logs the names, then attaches the rows and the service's figures. Failures travel back as
 * common::Result values, and the functions keep no state between calls.
 */
#include "plugin/models/table.h"

#include <charconv>
#include <cmath>

#include "common/utf8.h"
#include "plugin/models/internal/cell_document.h"
#include "sdk/platform/unicode_case.h"

namespace plugin {

using internal::CellAccess;

namespace {

// Encodes one code point as UTF-8, the lead byte carrying the high bits and each following byte
// six more: U+00E9 gives 0xC3 (0xE9 >> 6 is 3) and 0xA9 (the low six bits are 0x29).
void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// White space outside ASCII, as Unicode defines it.
bool isNonAsciiSpace(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decides whether the next character starts a word. In ASCII everything but letters, digits and
// "_" separates, so "." and "-" do; beyond ASCII only white space does, which keeps an accented
// letter inside its word.
bool isSeparator(char32_t cp) {
  if (cp < 0x80) {
    const bool alnum = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    return !alnum && cp != '_';
  }
  return isNonAsciiSpace(cp);
}

// Title case outside ASCII comes from the system's Unicode tables.
char32_t toTitle(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 'a' + 'A' : cp;
  return sdk::platform::toTitleCase(cp);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

common::Error convertError(const CellValue& cell) {
  std::string text = "unexpected type, cannot convert to int type ";
  text += cellTypeName(cell);
  text += " with a value of ";
  text += cellValueText(cell);
  return common::Error(std::move(text));
}

}  // namespace

namespace detail {

std::string titleCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool afterSeparator = true;  // the first character starts a word
  for (size_t i = 0; i < name.size();) {
    const common::Utf8Rune r = common::decodeUtf8(name.substr(i));
    // The underscore is replaced before the separator test below, because isSeparator does not
    // count "_" itself: the next letter would otherwise keep its lower case.
    const char32_t in = r.codePoint == '_' ? U' ' : r.codePoint;
    const char32_t cp = afterSeparator ? toTitle(in) : in;
    // Unchanged characters keep their original bytes. Without the validity check a malformed byte
    // whose decoded value equals cp would be copied into the name as it is.
    if (cp == r.codePoint && common::validRune(r))
      out.append(name, i, r.width);
    else
      appendRune(out, cp);  // an invalid byte becomes U+FFFD
    afterSeparator = isSeparator(in);
    i += r.width;
  }
  return out;
}

}  // namespace detail

std::vector<std::string> columnSourceNames(const std::vector<Column>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const Column& c : columns) names.push_back(c.SourceName);
  return names;
}

std::string columnNameFromTitle(std::string_view displayName) {
  std::string out(displayName);
  bool wordStart = true;
  for (char& c : out) {
    if (c == ' ') {
      c = '_';
      wordStart = true;
      continue;
    }
    // Only the first character, or the one right after a space, is lowered; a digit there uses up
    // the word start, so "1A B" gives "1A_b".
    if (wordStart && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    wordStart = false;
  }
  return out;
}

DataTypes guessDataTypes(std::string_view type, std::string_view name) {
  // Checked first, so the name outranks the type: start_time of type UInt64 gives "timestamp", not
  // "int". The match is case-sensitive, and a column of type Array(Int64) falls through to
  // "dynamic".
  if (contains(name, "time") && !contains(type, "Array")) return {"DateTime", "timestamp"};
  if (type == "String" || type == "IPv4" || type == "LowCardinality(String)" || type == "Nullable(IPv4)" ||
      type == "Nullable(String)" || type == "UUID")
    return {"String", "string"};
  // Prefixes cover every width, and the full type text is kept as the data type: Nullable(Int64)
  // gives {"Nullable(Int64)", "int"}.
  if (type.starts_with("Int") || type.starts_with("UInt") || type.starts_with("Nullable(UInt") ||
      type.starts_with("Nullable(Int"))
    return {std::string(type), "int"};
  if (type == "Float64") return {"Float64", "decimal"};
  return {"String", "dynamic"};
}

void logQueryFields(const std::vector<Column>& columns, const sdk::Logger& log) {
  if (!log.enabled(sdk::LogLevel::Debug)) return;
  // The names go as one value without a key, which the log line keeps under EXTRA_VALUE_AT_END.
  common::JsonWriter names;
  names.beginArray();
  for (const Column& c : columns) names.string(c.ColumnName);
  names.endArray();
  log.debug("query fields:", {{"EXTRA_VALUE_AT_END", names.str()}});
}

common::Result<TableResponse> TableFromResults(const ResultResponse& results, const sdk::Logger& log) {
  if (!results.Result || results.Result->Data.empty()) return common::fail("parsed response has no data");
  const ResultData& data = *results.Result;

  Table table;
  table.TableName = "Table_0";
  table.Columns.reserve(data.Meta.size());
  for (const ResultColumnMeta& m : data.Meta) {
    DataTypes types = guessDataTypes(m.Type, m.Name);
    table.Columns.push_back(
        Column{detail::titleCase(m.Name), std::move(types.DataType), std::move(types.ColumnType), m.Name});
  }

  // Has to come before the table is moved into the response, since the move takes the columns with
  // it.
  logQueryFields(table.Columns, log);
  table.Rows = data.Data;  // shared, not copied
  TableResponse out;
  out.Tables.push_back(std::move(table));
  out.Figures = ResultFigures{data.Statistics, data.Rows, data.RowsBeforeLimitAtLeast, results.TotalCount};
  return out;
}

common::Result<TableResponse> TableFromBody(std::string&& body, const sdk::Logger& log) {
  auto results = TableFromJSON(std::move(body));
  if (!results) return std::unexpected(common::wrap("error in parsing query results", std::move(results.error())));
  return TableFromResults(*results, log);
}

std::optional<int64_t> parseInt64(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // std::from_chars takes a leading "-" but no "+", hence the plus stripped above. After a plus no
  // minus is accepted: "+-5" leaves digitsAt at 0, finds "-" where a digit must stand and fails,
  // though from_chars alone would read -5.
  const size_t digitsAt = !plus && !text.empty() && text.front() == '-' ? 1 : 0;
  // The length test comes first, so "", "+" and "-" end here before text[digitsAt] is read.
  if (text.size() == digitsAt || text[digitsAt] < '0' || text[digitsAt] > '9') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // ec catches overflow such as 9223372036854775808, the end pointer trailing text such as "12a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

common::Result<int64_t> convertToInt(const CellValue& cell) {
  switch (cell.kind()) {
    case CellKind::Number: {
      const double d = cell.asNumber();
      // NaN fails the comparison as well, and gives 0 like the out-of-range values.
      if (!(std::fabs(d) < 9223372036854775808.0)) return 0;
      // The range check above keeps this cast defined; 2.9 gives 2 and -2.9 gives -2.
      return static_cast<int64_t>(d);
    }
    case CellKind::String:
      if (const auto v = parseInt64(cell.asString())) return *v;
      break;
    default: break;
  }
  return std::unexpected(convertError(cell));
}

common::Result<double> convertToFloat(const CellValue& cell) {
  // Unlike convertToInt, this parses no text, so a string cell holding "1.5" is an error.
  if (cell.kind() == CellKind::Number) return cell.asNumber();
  return std::unexpected(convertError(cell));
}

void appendTableResponseJson(std::string& out, const TableResponse& response) {
  // An empty list is written as null, the way the records' first users wrote lists never filled.
  out += "{\"Tables\":";
  if (response.Tables.empty()) out += "null";
  for (size_t t = 0; t < response.Tables.size(); ++t) {
    const Table& table = response.Tables[t];
    // The opening bracket takes the place of the first comma, so an empty list gets neither.
    out += t ? "," : "[";
    out += "{\"TableName\":";
    common::appendJsonString(out, table.TableName);
    out += ",\"Columns\":";
    if (table.Columns.empty()) out += "null";
    for (size_t c = 0; c < table.Columns.size(); ++c) {
      const Column& column = table.Columns[c];
      out += c ? "," : "[";
      out += "{\"ColumnName\":";
      common::appendJsonString(out, column.ColumnName);
      out += ",\"DataType\":";
      common::appendJsonString(out, column.DataType);
      out += ",\"ColumnType\":";
      common::appendJsonString(out, column.ColumnType);
      out += '}';
    }
    if (!table.Columns.empty()) out += ']';
    out += ",\"Rows\":";
    if (table.Rows.empty()) out += "null";
    for (size_t r = 0; r < table.Rows.size(); ++r) {
      const Row& row = table.Rows[r];
      out += r ? "," : "[";
      // A null row differs from a row without cells, which is written as [].
      if (CellAccess::isNullRow(row)) {
        out += "null";
        continue;
      }
      out += '[';
      bool first = true;
      for (const CellValue cell : row) {
        if (!first) out += ',';
        first = false;
        appendCellJson(out, cell);
      }
      out += ']';
    }
    if (!table.Rows.empty()) out += ']';
    out += '}';
  }
  if (!response.Tables.empty()) out += ']';
  out += '}';
}

}  // namespace plugin
