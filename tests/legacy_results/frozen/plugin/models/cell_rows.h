#pragma once
// The rows of a result together with the parsed body their cells view, as one value: a copy
// shares both, and the cells stay readable while any copy lives. Only a parse makes rows
// (TableFromJSON; for tests, detail::parseCellRows), so no view can outlive what it views.
//   for (const Row& row : table.Rows) for (CellValue cell : row) use(cell);
// Immutable; share freely. A copy costs two reference counts, never the rows. When the last copy
// goes, the parsed body's memory is kept a few seconds for the next body, and the process's idle
// release thread is started if it is not running (common/memory/idle_release.h).

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/memory/large_allocator.h"
#include "plugin/models/cell_value.h"

namespace plugin {

namespace internal {
class CellDocument;
struct CellAccess;
}  // namespace internal

class CellRows {
 public:
  // No rows.
  CellRows() = default;

  size_t size() const { return rows_ ? rows_->size() : 0; }
  bool empty() const { return size() == 0; }
  // Row i, for i < size().
  const Row& operator[](size_t i) const { return (*rows_)[i]; }
  const Row* begin() const { return rows_ ? rows_->data() : nullptr; }
  const Row* end() const { return begin() + size(); }

 private:
  friend struct internal::CellAccess;
  // A million rows take 16 MB of views, which should not fault in page by page.
  using List = common::memory::LargeVector<Row>;
  CellRows(std::shared_ptr<const List> rows, std::shared_ptr<const internal::CellDocument> storage)
      : rows_(std::move(rows)), storage_(std::move(storage)) {}

  std::shared_ptr<const List> rows_;
  std::shared_ptr<const internal::CellDocument> storage_;  // what the rows' cells view
};

namespace detail {
// A JSON list of rows (each a list, or null for a null row) parsed into rows of their own, for
// tests of code that reads rows.
common::Result<CellRows> parseCellRows(std::string_view jsonRows);
// One JSON value parsed into one row holding that one cell (rows[0] begins with it); fails unless
// the text is exactly one value.
common::Result<CellRows> parseCell(std::string_view json);
}  // namespace detail

}  // namespace plugin
