#include "plugin/models/internal/frame_fill.h"

// GCC 12 with AddressSanitizer reports a false "may be used uninitialized" inside std::variant's
// move constructor when a converter's FieldValue is moved into its Result; the value is always set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <thread>
#include <tuple>

#include "common/time_parse.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/internal/cell_document.h"
#include "plugin/models/internal/task_runner.h"

namespace plugin::internal {
namespace {

// The converters' common cases written straight into the column, without a FieldValue and a
// Result per cell, and with JSON text built in one reused buffer. They read the parser's element
// itself, so that a cell costs no call into the cell views. Returns false, storing nothing, for
// any cell it does not handle (every failure among them); the converter itself then decides, so
// values and error texts stay exactly the converters'.
using Element = simdjson::dom::element;
using ElementType = simdjson::dom::element_type;
using FastFill = RowFill::FastFill;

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
  using Fn = common::Result<sdk::FieldValue> (*)(const CellValue&);
  const Fn* fn = converter.convert.target<Fn>();
  if (fn == nullptr) return nullptr;
  if (*fn == stringColumnConverter) return fillString;
  if (*fn == dynamicColumnConverter) return fillJson;
  if (*fn == timestampColumnConverter) return fillTimestamp;
  if (*fn == datetimeColumnConverter) return fillDatetime;
  if (*fn == intColumnConverter || *fn == longColumnConverter) return fillInt;
  // Numbers and nulls of a decimal column convert as a real column's do; its texts are parsed by
  // its own converter.
  if (*fn == realColumnConverter || *fn == decimalColumnConverter) return fillReal;
  if (*fn == boolColumnConverter) return fillBool;
  return nullptr;
}

// Below this many cells a table is filled on the calling thread alone.
constexpr size_t kParallelCells = size_t{1} << 18;
constexpr size_t kMaxFillThreads = kMaxTasks;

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

// Fills the cells of one row whose columns `mine` takes (k == fast.size() standing for the cells
// past the last column, which go to the converter to be reported), stopping at the first failure.
template <class Mine>
std::optional<CellFailure> fillCells(std::vector<sdk::Field>& fields, const std::vector<FastFill>& fast, size_t row,
                                       simdjson::dom::array cells, std::string& scratch, const Mine& mine,
                                       sdk::FrameInputConverter<CellValue>& converter) {
  size_t k = 0;
  for (const Element cell : cells) {
    if (mine(std::min(k, fast.size()))) {
      const bool done = k < fast.size() && fast[k] != nullptr && fast[k](fields[k].values, row, cell, scratch);
      if (!done) {
        if (auto r = converter.set(k, row, CellAccess::value(cell)); !r) return CellFailure{row, k, std::move(r.error())};
      }
    }
    ++k;
  }
  return std::nullopt;
}

// Fills the columns of one group (and reports cells past the last column when `overflow`) in rows
// [beginRow, endRow), row by row, stopping at the group's first failure. Groups touch disjoint
// fields, so they can run at the same time; the parsed cells are only read.
std::optional<CellFailure> fillGroup(const Table& table, size_t beginRow, size_t endRow,
                                     const std::vector<FastFill>& fast, const std::vector<uint8_t>& inGroup,
                                     bool overflow, sdk::FrameInputConverter<CellValue>& converter) {
  std::vector<sdk::Field>& fields = converter.frame().fields;
  std::string scratch;
  auto mine = [&](size_t k) { return k < inGroup.size() ? inGroup[k] != 0 : overflow; };
  for (size_t j = beginRow; j < endRow; ++j) {
    if (auto failed = fillCells(fields, fast, j, CellAccess::array(table.Rows[j]), scratch, mine, converter)) {
      return failed;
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

std::vector<FastFill> fastFillsFor(const std::vector<Column>& columns) {
  std::vector<FastFill> fast;
  fast.reserve(columns.size());
  // Every type was found when the frame was made.
  for (const Column& c : columns) fast.push_back(fastFillFor(columnTypeConverters().find(c.ColumnType)->second));
  return fast;
}

}  // namespace

RowFill::RowFill(const std::vector<Column>& columns) : fast_(fastFillsFor(columns)) {}

common::Result<void> RowFill::fill(sdk::FrameInputConverter<CellValue>& converter, size_t row,
                                   simdjson::dom::array cells) {
  auto all = [](size_t) { return true; };
  if (auto failed = fillCells(converter.frame().fields, fast_, row, cells, scratch_, all, converter)) {
    return std::unexpected(std::move(failed->error));
  }
  return {};
}

common::Result<void> fillFrame(const Table& table, sdk::FrameInputConverter<CellValue>& converter) {
  const std::vector<FastFill> fast = fastFillsFor(table.Columns);
  // Large tables are filled by several threads, each with its own columns, grouped by what the
  // first rows cost (a JSON cell can cost ten times a copied text); the failure reported is the
  // first in row order, as if the cells were converted one after the other.
  const size_t threads = fillThreads(table.Rows.size(), fast.size());
  size_t beginRow = 0;
  std::vector<std::vector<uint8_t>> groups(1, std::vector<uint8_t>(fast.size(), 1));
  if (threads > 1) {
    if (auto failure = fillGroup(table, 0, kSampleRows, fast, groups[0], true, converter)) {
      return std::unexpected(std::move(failure->error));
    }
    std::vector<uint64_t> costs(fast.size());
    for (size_t k = 0; k < fast.size(); ++k) {
      const sdk::Column& filled = converter.frame().fields[k].values;
      const bool text = sdk::kindOf(filled.type()) == sdk::ValueKind::Text;
      costs[k] = fillCost(fast[k], kSampleRows, text ? filled.textBytes().size() : 0);
    }
    groups = columnGroups(costs, threads);
    beginRow = kSampleRows;
  }
  std::array<std::optional<CellFailure>, kMaxFillThreads> failures;
  runTasks(groups.size(), [&](size_t g) {
    failures[g] = fillGroup(table, beginRow, table.Rows.size(), fast, groups[g], g == 0, converter);
  });
  const CellFailure* first = nullptr;
  for (const auto& f : failures) {
    if (f && (first == nullptr || std::tie(f->row, f->column) < std::tie(first->row, first->column))) first = &*f;
  }
  if (first != nullptr) return std::unexpected(first->error);
  return {};
}

}  // namespace plugin::internal
