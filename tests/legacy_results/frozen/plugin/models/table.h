#pragma once
// The typed result table made from a decoded results body: one table "Table_0" whose columns carry
// a display name, a data type and the column type that picks the column's converter. Also the
// cell conversions the converters fall back on.
//   auto tables = plugin::TableFromResults(*results, log);   // results from TableFromJSON
//   auto table = plugin::TableFromBody(std::move(body), log);   // both steps, as the client fetched it
// TableFromResults shares the record's rows with the table and starts no thread.
// A table is immutable once made and safe to read from any thread; its rows keep the parsed body
// they view alive, and copying a table shares them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "plugin/models/cell_rows.h"
#include "plugin/models/cell_value.h"
#include "plugin/models/result.h"
#include "sdk/log/logger.h"

namespace plugin {

struct Column {
  std::string ColumnName;  // display name, e.g. "Source Ip" for source_ip
  std::string DataType;    // "DateTime", "String" or the service's own type text
  std::string ColumnType;  // "timestamp", "string", "int", "decimal" or "dynamic"
  std::string SourceName{};  // the name as the service gives it, e.g. source_ip
};

struct Table {
  std::string TableName;
  std::vector<Column> Columns;
  CellRows Rows;
};

// What the service says of a result beside its rows, for the frame's statistics and notices; a
// figure the record left out is nullopt.
struct ResultFigures {
  ResultStatistics Statistics;
  std::optional<int64_t> Rows;                    // rows the service says it returned
  std::optional<int64_t> RowsBeforeLimitAtLeast;  // rows before the query's own limit
  std::optional<int64_t> TotalCount;              // rows of the whole result, of which the body may be a page
};

struct TableResponse {
  std::vector<Table> Tables;
  ResultFigures Figures = {};  // not part of the JSON written of a table response
};

struct DataTypes {
  std::string DataType;
  std::string ColumnType;
};

// The data type and column type for a column of service type `type` named `name`.
DataTypes guessDataTypes(std::string_view type, std::string_view name);

// Makes the one table "Table_0" from a decoded body and logs its display names at debug level.
// Fails with "parsed response has no data" when the record has no result or no rows.
common::Result<TableResponse> TableFromResults(const ResultResponse& results, const sdk::Logger& log);

// Logs the columns' display names at debug level, as TableFromResults does for its table.
void logQueryFields(const std::vector<Column>& columns, const sdk::Logger& log);

// A results body as fetched, to its table: TableFromJSON, whose failure is prefixed with "error in
// parsing query results", then TableFromResults, whose failure comes as it is. The body is taken
// over and released once parsed. Parsing a large body starts and joins one thread (result.h).
common::Result<TableResponse> TableFromBody(std::string&& body, const sdk::Logger& log);

// The cell as a signed 64-bit integer: numbers truncated toward zero (NaN, infinities and
// magnitudes of 2^63 or more give 0), texts read as signed 64-bit decimal integers. Anything else
// fails with "unexpected type, cannot convert to int type %T with a value of %v".
common::Result<int64_t> convertToInt(const CellValue& cell);
// The number of a number cell; anything else fails with the same text as convertToInt.
common::Result<double> convertToFloat(const CellValue& cell);

// A signed 64-bit decimal integer: an optional "+" or "-" and digits only, nothing else.
std::optional<int64_t> parseInt64(std::string_view text);

// Appends the table response as JSON with the field names as keys ({"Tables":[{"TableName":...,
// "Columns":[...],"Rows":[[...]]}]}); an empty column list and a null row are written as null.
void appendTableResponseJson(std::string& out, const TableResponse& response);

// The columns' names as the service gives them, in order.
std::vector<std::string> columnSourceNames(const std::vector<Column>& columns);

// The service's name of a column guessed from its display name, where only that is known: words
// joined by "_" with their first ASCII letter in lower case ("Source Ip" gives source_ip,
// "SourceIP" gives sourceIP). Exact for lower-case names; a word that began with a capital comes
// back lower-cased.
std::string columnNameFromTitle(std::string_view displayName);

namespace detail {
// The display name of a column: "_" becomes a space and the first character of each word is put
// in title case (source_ip gives "Source Ip", event.name gives "Event.Name", sourceIP stays).
std::string titleCase(std::string_view name);
}  // namespace detail

}  // namespace plugin
