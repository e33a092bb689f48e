#include "plugin/models/internal/frame_fill.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <thread>
#include <tuple>

#include "common/worker_pool.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/internal/cell_document.h"

namespace plugin::internal {
namespace {

using Element = simdjson::dom::element;

// Below this many cells a table is filled on the calling thread alone.
constexpr size_t kParallelCells = size_t{1} << 18;
constexpr size_t kMaxFillThreads = 4;

// Rows filled on the calling thread first, all columns, to weigh the columns for the threads.
constexpr size_t kSampleRows = 2048;

// Estimated work of filling a column's first rows, in nanoseconds of a typical core (measured on
// generated bodies). JSON text is written value by value, so it costs by its length; copied text
// costs little more than its cells; other values only by their count.
uint64_t fillCost(std::string_view columnType, size_t cells, size_t textBytes) {
  if (columnType == "dynamic") return cells * 20 + textBytes * 6;
  if (columnType == "string" || columnType == "guid" || columnType == "timespan" || columnType == "datetime")
    return cells * 30 + textBytes / 8;
  return cells * 10;
}

// The first failure among one group's cells, in row order.
struct CellFailure {
  size_t row = 0;
  size_t column = 0;
  common::Error error;
};

// The failure of a cell past the last column, as the converter words it (it has no field `k`).
// Out of the fill's loop, which it would otherwise slow.
[[gnu::noinline]] CellFailure pastTheColumns(sdk::FrameInputConverter<CellValue>& converter, size_t row, size_t k,
                                             Element cell) {
  auto refused = converter.set(k, row, CellAccess::value(cell));
  return CellFailure{row, k, refused ? common::Error("no field " + std::to_string(k)) : std::move(refused.error())};
}

// Fills the cells of one row whose columns `mine` takes (k == writers.size() standing for the
// cells past the last column, which go to the converter to be reported), stopping at the first
// failure.
template <class Mine>
std::optional<CellFailure> fillCells(std::vector<sdk::Field>& fields, const std::vector<CellWriter>& writers,
                                     size_t row, simdjson::dom::array cells, std::string& scratch, const Mine& mine,
                                     sdk::FrameInputConverter<CellValue>& converter) {
  size_t k = 0;
  for (const Element cell : cells) {
    if (k == writers.size()) [[unlikely]] {
      if (mine(k)) return pastTheColumns(converter, row, k, cell);
      break;
    }
    if (mine(k)) {
      auto written = writers[k](fields[k].values, row, CellAccess::value(cell), scratch);
      if (!written) [[unlikely]] return CellFailure{row, k, std::move(written.error())};
    }
    ++k;
  }
  return std::nullopt;
}

// Fills the columns of one group (and reports cells past the last column when `overflow`) in rows
// [beginRow, endRow), row by row, stopping at the group's first failure. Groups touch disjoint
// fields, so they can run at the same time; the parsed cells are only read.
std::optional<CellFailure> fillGroup(const Table& table, size_t beginRow, size_t endRow,
                                     const std::vector<CellWriter>& writers, const std::vector<uint8_t>& inGroup,
                                     bool overflow, sdk::FrameInputConverter<CellValue>& converter) {
  std::vector<sdk::Field>& fields = converter.frame().fields;
  std::string scratch;
  auto mine = [&](size_t k) { return k < inGroup.size() ? inGroup[k] != 0 : overflow; };
  for (size_t j = beginRow; j < endRow; ++j) {
    if (auto failed = fillCells(fields, writers, j, CellAccess::array(table.Rows[j]), scratch, mine, converter)) {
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

std::vector<CellWriter> writersFor(const std::vector<Column>& columns) {
  std::vector<CellWriter> writers;
  writers.reserve(columns.size());
  // Every type was found when the frame was made.
  for (const Column& c : columns) writers.push_back(columnTypeConverters().find(c.ColumnType)->second.write);
  return writers;
}

}  // namespace

RowFill::RowFill(const std::vector<Column>& columns) : writers_(writersFor(columns)) {}

common::Result<void> RowFill::fill(sdk::FrameInputConverter<CellValue>& converter, size_t row,
                                   simdjson::dom::array cells) {
  auto all = [](size_t) { return true; };
  if (auto failed = fillCells(converter.frame().fields, writers_, row, cells, scratch_, all, converter)) {
    return std::unexpected(std::move(failed->error));
  }
  return {};
}

common::Result<void> fillFrame(const Table& table, sdk::FrameInputConverter<CellValue>& converter) {
  const std::vector<CellWriter> writers = writersFor(table.Columns);
  // Large tables are filled by several threads, each with its own columns, grouped by what the
  // first rows cost (a JSON cell can cost ten times a copied text); the failure reported is the
  // first in row order, as if the cells were converted one after the other.
  const size_t threads = fillThreads(table.Rows.size(), writers.size());
  size_t beginRow = 0;
  std::vector<std::vector<uint8_t>> groups(1, std::vector<uint8_t>(writers.size(), 1));
  if (threads > 1) {
    if (auto failure = fillGroup(table, 0, kSampleRows, writers, groups[0], true, converter)) {
      return std::unexpected(std::move(failure->error));
    }
    std::vector<uint64_t> costs(writers.size());
    for (size_t k = 0; k < writers.size(); ++k) {
      const sdk::Column& filled = converter.frame().fields[k].values;
      const bool text = sdk::kindOf(filled.type()) == sdk::ValueKind::Text;
      costs[k] = fillCost(table.Columns[k].ColumnType, kSampleRows, text ? filled.textBytes().size() : 0);
    }
    groups = columnGroups(costs, threads);
    beginRow = kSampleRows;
  }
  std::array<std::optional<CellFailure>, kMaxFillThreads> failures;
  common::WorkerPool::processDefault().forkJoin(groups.size(), [&](size_t g) {
    failures[g] = fillGroup(table, beginRow, table.Rows.size(), writers, groups[g], g == 0, converter);
  });
  const CellFailure* first = nullptr;
  for (const auto& f : failures) {
    if (f && (first == nullptr || std::tie(f->row, f->column) < std::tie(first->row, first->column))) first = &*f;
  }
  if (first != nullptr) return std::unexpected(first->error);
  return {};
}

}  // namespace plugin::internal
