#pragma once
// Cells and rows parsed from JSON text for tests. Cells are views, so cellOf keeps what it parsed
// until the test binary ends and a test can hold the cell alone; rows own what they view.
//   const CellValue v = testing::cellOf(R"({"a":[1]})");
//   table.Rows = testing::rowsOf(R"([["x",1],null])");

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "plugin/models/cell_rows.h"

namespace plugin::testing {

// The rows of a JSON list of rows; no rows (and a test failure) when it does not parse.
inline CellRows rowsOf(std::string_view jsonRows) {
  auto rows = detail::parseCellRows(jsonRows);
  EXPECT_TRUE(rows.has_value()) << jsonRows;
  return rows ? *rows : CellRows();
}

// The one cell of `json`; a null cell (and a test failure) when it does not parse.
inline CellValue cellOf(std::string_view json) {
  static std::vector<CellRows> kept;
  auto rows = detail::parseCell(json);
  EXPECT_TRUE(rows.has_value()) << json;
  if (!rows) return CellValue();
  kept.push_back(*rows);
  return *(*rows)[0].begin();
}

}  // namespace plugin::testing
