#pragma once
// Inside the models library only: the fast way to fill a table's frame, the seam between the nine
// converters (column_converters.cc) and the machinery that makes a large table quick: the
// converters' common cases written straight into the columns, and the columns of a large table
// spread over up to kMaxTasks threads.
//   if (auto filled = internal::fillFrame(table, converter); !filled) return std::unexpected(...);
// Starts up to three threads for a large table, joined before it returns; the table is only read.

#include "common/error.h"
#include "plugin/models/cell_value.h"
#include "plugin/models/table.h"
#include "sdk/frames/input_converter.h"

namespace plugin::internal {

// Fills the frame that converterFrameForTable made for `table` with the table's cells. Gives
// exactly what converting each cell with converter.set in row order gives: the same values, or
// the first failure in row order.
common::Result<void> fillFrame(const Table& table, sdk::FrameInputConverter<CellValue>& converter);

}  // namespace plugin::internal
