/*
 * Parses a JSON list of rows into one document and pairs the row views with that document, so the
 * cells stay readable. A single value takes the same path, wrapped as the only cell of the only
 * row.
 */
#include "plugin/models/cell_rows.h"

#include <string>

#include "common/json_reader.h"
#include "plugin/models/internal/cell_document.h"

namespace plugin::detail {

using internal::CellAccess;
using internal::RowList;

common::Result<CellRows> parseCellRows(std::string_view jsonRows) {
  auto storage = internal::parseCellDocument(jsonRows);
  if (!storage) return std::unexpected(std::move(storage.error()));
  simdjson::dom::array list;
  if ((*storage)->docs[0].root().get(list)) return common::fail("expected a list of rows");
  RowList rows;
  for (simdjson::dom::element row : list) {
    simdjson::dom::array cells;
    if (row.is_null()) {
      rows.emplace_back();
    } else if (!row.get(cells)) {
      rows.push_back(CellAccess::list(cells));
    } else {
      return common::fail("expected a row to be a list or null");
    }
  }
  return CellAccess::rows(std::move(rows), std::move(*storage));
}

common::Result<CellRows> parseCell(std::string_view json) {
  auto rows = parseCellRows("[[" + std::string(json) + "]]");
  if (!rows) return rows;
  // The brackets let more than one value through the parser: "1,2" gives one row of two cells,
  // "1],[2" gives two rows, and an empty text gives a row with no cells. All three fail here.
  if (rows->size() != 1 || (*rows)[0].size() != 1) return common::fail("expected one JSON value");
  return rows;
}

}  // namespace plugin::detail
