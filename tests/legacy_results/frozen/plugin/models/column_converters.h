#pragma once
// From the result table to the data frame Grafana receives: one field per column, typed by the
// column's type through a fixed converter table, with the query text as the executed query string
// and the column types as custom metadata.
//   auto frames = plugin::ToDataFrames(tables, queryText);   // Result<std::vector<sdk::Frame>>
// The converter table is built once and immutable; the functions are safe from any thread.
// ToDataFrames fills a large table on up to four threads: it starts up to three (internal/frame_fill.h)
// and joins them before it returns.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time_format.h"
#include "plugin/models/cell_value.h"
#include "plugin/models/table.h"
#include "sdk/frames/frame.h"
#include "sdk/frames/input_converter.h"
#include "sdk/log/logger.h"

namespace plugin {

using ColumnConverter = sdk::FieldConverter<CellValue>;

// Column type text -> converter; exact, case-sensitive lookups.
const std::map<std::string, ColumnConverter, std::less<>>& columnTypeConverters();

// The frame's custom metadata: the ColumnType of every column, in column order.
struct FrameMD {
  std::vector<std::string> ColumnTypes;
};
// {"ColumnTypes":[...]} (null for an empty list).
std::string frameMDJson(const FrameMD& md);

// The frame input converter for a table's columns, `rows` entries per field, its fields named and
// its metadata set. Fails with "unsupported analytics column type <type>" for the first column
// whose type has no converter.
common::Result<sdk::FrameInputConverter<CellValue>> converterFrameForTable(const std::vector<Column>& columns,
                                                                          size_t rows, std::string_view queryText);

// The service's figures on a frame of its result: the query inspector's statistics (elapsed time,
// rows and bytes read, rows returned, rows before the query's limit; figures left out stay out),
// and a warning notice when the service counted more rows than the `rowsReceived` it sent.
void addResultFigures(sdk::Frame& frame, const ResultFigures& figures, size_t rowsReceived);

// The notice of a result the service sent only part of: "the service returned 100 of 5,000 rows;
// narrow the time range or add a take/limit".
std::string truncatedResultNotice(int64_t received, int64_t total);

// Whether a frame shaped as `frame` (its fields' types) with `rows` rows could ever be sent: its
// encoding would pass the largest answer Grafana takes. Fails with "the result is too large to send
// to Grafana: at least N bytes; narrow the query or add a take/limit", so that such a frame is
// refused before it is built.
common::Result<void> frameCanBeSent(const sdk::Frame& frame, size_t rows);

// One frame from the first table named "Table_0". Fails with "no data as Table_0 table is missing
// from the the response" when there is none, or with the first cell conversion error in row order.
common::Result<std::vector<sdk::Frame>> ToDataFrames(const TableResponse& response, std::string_view queryText);

// A results body as fetched, to its frames: TableFromBody, then ToDataFrames. The outer failure is
// TableFromBody's, the inner one ToDataFrames's, each with its own text. The body is taken over
// and released once read. A large body goes straight to its frame a part at a time when nothing
// in it fails, which holds far less memory than its table (internal/frame_in_parts.h); it starts
// and joins one thread then. `sourceNames`, when given, receives the columns' names as the service
// gives them (the fields carry their display names).
common::Result<common::Result<std::vector<sdk::Frame>>> FramesFromBody(std::string&& body, std::string_view queryText,
                                                                       const sdk::Logger& log,
                                                                       std::vector<std::string>* sourceNames = nullptr);

// The frame's time for an instant. Frames carry nanoseconds since the epoch in 64 bits (years 1677
// to 2262); instants outside that range give nullopt and fail rather than wrap around.
// Inline: the frame fill calls it for every time cell.
inline std::optional<sdk::Time> toFrameTime(const common::Instant& t) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (t.seconds > kMaxSeconds || t.seconds < -kMaxSeconds) return std::nullopt;
  return sdk::Time(std::chrono::nanoseconds(t.seconds * 1'000'000'000 + t.nanos));
}

// The nine converters, for tests.
common::Result<sdk::FieldValue> stringColumnConverter(const CellValue& cell);
common::Result<sdk::FieldValue> dynamicColumnConverter(const CellValue& cell);
common::Result<sdk::FieldValue> datetimeColumnConverter(const CellValue& cell);
common::Result<sdk::FieldValue> timestampColumnConverter(const CellValue& cell);
common::Result<sdk::FieldValue> realColumnConverter(const CellValue& cell);
common::Result<sdk::FieldValue> boolColumnConverter(const CellValue& cell);
common::Result<sdk::FieldValue> intColumnConverter(const CellValue& cell);
common::Result<sdk::FieldValue> longColumnConverter(const CellValue& cell);
common::Result<sdk::FieldValue> decimalColumnConverter(const CellValue& cell);

}  // namespace plugin
