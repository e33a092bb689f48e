#pragma once
// Inside the models library only: the fast way to fill a table's frame, the seam between the nine
// converters (column_converters.cc) and the machinery that makes a large table quick: the
// converters' common cases written straight into the columns, and the columns of a large table
// spread over up to kMaxTasks threads.
//   if (auto filled = internal::fillFrame(table, converter); !filled) return std::unexpected(...);
// Starts up to three threads for a large table, joined before it returns; the table is only read.

#include <string>
#include <vector>

#include <simdjson.h>

#include "common/error.h"
#include "plugin/models/cell_value.h"
#include "plugin/models/table.h"
#include "sdk/frames/input_converter.h"

namespace plugin::internal {

// Fills the frame that converterFrameForTable made for `table` with the table's cells. Gives
// exactly what converting each cell with converter.set in row order gives: the same values, or
// the first failure in row order.
common::Result<void> fillFrame(const Table& table, sdk::FrameInputConverter<CellValue>& converter);

// The same fill one row at a time, for rows that come a piece of the body at a time. One per
// thread: it keeps a buffer for the JSON text it writes.
class RowFill {
 public:
  using FastFill = bool (*)(sdk::Column& column, size_t row, simdjson::dom::element cell, std::string& scratch);

  // For a frame that converterFrameForTable made for `columns`.
  explicit RowFill(const std::vector<Column>& columns);
  // Fills row `row` (< the frame's length) with `cells`, as converting each with converter.set
  // does: the same values, or the failure of the first cell that fails.
  common::Result<void> fill(sdk::FrameInputConverter<CellValue>& converter, size_t row, simdjson::dom::array cells);

 private:
  std::vector<FastFill> fast_;
  std::string scratch_;
};

}  // namespace plugin::internal
