#include "plugin/models/internal/frame_in_parts.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "common/json_reader.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/internal/cell_document.h"
#include "plugin/models/internal/frame_fill.h"
#include "plugin/models/internal/parser_pool.h"
#include "plugin/models/internal/results_body.h"
#include "plugin/models/internal/task_runner.h"
#include "plugin/models/table.h"

namespace plugin::internal {
namespace {

namespace dom = simdjson::dom;

// The columns one thread fills, with rows that come a part at a time.
struct PartFrame {
  sdk::FrameInputConverter<CellValue> converter;
  RowFill fill;
  size_t rows = 0;  // filled so far

  // Fills the rows of a parsed part (a list, as the part was written) after those filled; false
  // when a row is neither a list nor null, or a cell does not convert.
  bool fillRows(dom::array list) {
    for (dom::element row : list) {
      dom::array cells;
      if (!row.is_null()) {
        if (row.get(cells)) return false;
        if (!fillRow(cells)) return false;
      } else {
        makeRoom();  // a null row has no cells, and its fields keep their first value
      }
      ++rows;
    }
    return true;
  }

  bool fillRow(dom::array cells) {
    makeRoom();
    return fill.fill(converter, rows, cells).has_value();
  }

  // The filled rows alone.
  void trim() {
    for (sdk::Field& f : converter.frame().fields) f.values.resize(rows);
  }

 private:
  // The columns start at a guess of the rows to come and grow by half when it falls short.
  void makeRoom() {
    std::vector<sdk::Field>& fields = converter.frame().fields;
    if (fields.empty() || rows < fields[0].values.size()) return;
    const size_t grown = rows + 1 + rows / 2;
    for (sdk::Field& f : fields) f.values.resize(grown);
  }
};

std::optional<PartFrame> partFrame(const std::vector<Column>& columns, size_t rows, std::string_view queryText) {
  auto converter = converterFrameForTable(columns, rows, queryText);
  if (!converter) return std::nullopt;
  return PartFrame{std::move(*converter), RowFill(columns)};
}

// Whether the columns' texts together stay within a column's limit, which the table's way would
// report at the cell that passes it.
bool textsFit(const std::vector<const PartFrame*>& frames) {
  const auto& first = frames.front()->converter.frame().fields;
  for (size_t k = 0; k < first.size(); ++k) {
    uint64_t bytes = 0;
    for (const PartFrame* f : frames) bytes += f->converter.frame().fields[k].values.textBytes().size();
    if (bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  }
  return true;
}

// The parsers of one body, back to the pool when done.
struct Parsers {
  std::unique_ptr<dom::parser> here = parserPool().takeParser();
  std::unique_ptr<dom::parser> there = parserPool().takeParser();
  ~Parsers() {
    if (here) parserPool().keepParser(std::move(here));
    if (there) parserPool().keepParser(std::move(there));
  }
  // Where memory is refused they are freed instead: the table's way needs it more.
  void release() {
    here.reset();
    there.reset();
  }
};

// A body's rows in the columns of three frames, in order, all of them filled.
struct FilledParts {
  std::vector<Column> columns;
  PartFrame first;
  PartFrame second;
  PartFrame tail;
};

std::optional<FilledParts> fillParts(std::string& body, std::string_view queryText, size_t minBodyBytes,
                                     size_t partBytes) {
  // The parts, as the parse in parts cuts them (results_parse.cc):
  //   head  [ rows | , rows | , rows | , rows | , rows ] tail
  //   0 .. h-1: in place, on a second thread, into the frame that is given back
  //   h:        a short copy, and the parts after it but the last in place, here, into columns
  //             of their own, appended at the end
  //   record:   a copy of the head, the last part's rows and the tail: the record, read first
  //             for the columns, its rows into columns of their own, appended last
  const auto plan = cutRows(body, minBodyBytes, partBytes);
  if (!plan) return std::nullopt;
  const std::vector<size_t>& cuts = plan->cuts;
  const size_t list = plan->list;
  const size_t h = plan->copied;
  const size_t last = cuts.size() - 1;
  common::reserveJsonPadding(body, body.size());

  std::string record;
  record.reserve(list + 1 + (body.size() - cuts[last]) + simdjson::SIMDJSON_PADDING);
  record.append(body, 0, list + 1).append(body, cuts[last] + 1);
  std::string middle;
  middle.reserve(cuts[h + 1] - cuts[h] + 1 + simdjson::SIMDJSON_PADDING);
  middle.append(1, '[').append(body, cuts[h] + 1, cuts[h + 1] - cuts[h] - 1).append(1, ']');
  size_t longest = std::max(record.size(), middle.size());
  for (size_t k = 0; k < last; ++k) longest = std::max(longest, cuts[k + 1] - cuts[k] + 1);

  Parsers parsers;
  dom::parser& here = *parsers.here;
  dom::parser& there = *parsers.there;
  if (prepareParser(here, longest, simdjson::DEFAULT_MAX_DEPTH) || prepareParser(there, longest, kPartMaxDepth)) {
    parsers.release();
    return std::nullopt;
  }
  dom::element root;
  if (here.parse(record.data(), record.size(), false).get(root)) return std::nullopt;
  const auto results = readResultsRecord(root);
  if (!results || !rowsListIsTheRecords(root)) return std::nullopt;
  static const sdk::Logger quiet([](std::string_view) {}, sdk::LogLevel::Error);
  const auto table = TableFromResults(*results, quiet);
  if (!table) return std::nullopt;
  const std::vector<Column>& columns = table->Tables[0].Columns;
  const CellRows& recordRows = table->Tables[0].Rows;
  auto tail = partFrame(columns, recordRows.size(), queryText);
  if (!tail) return std::nullopt;
  for (const Row& row : recordRows) {
    if (!tail->fillRow(CellAccess::array(row))) return std::nullopt;
    ++tail->rows;
  }
  // The rest of the rows are guessed from the record's rows per byte, a little over.
  const double rowsPerByte = static_cast<double>(recordRows.size()) / static_cast<double>(body.size() - cuts[last]);
  auto guess = [&](size_t bytes) { return static_cast<size_t>(static_cast<double>(bytes) * rowsPerByte * 1.05) + 1024; };
  auto first = partFrame(columns, guess(cuts[h] - list), queryText);
  auto second = partFrame(columns, guess(cuts[last] - cuts[h]), queryText);
  if (!first || !second) return std::nullopt;
  // The first frame gets room for every row, so that the others are appended without a move;
  // only what is written of it becomes memory.
  for (sdk::Field& f : first->converter.frame().fields) f.values.reserve(guess(cuts[last] - list) + tail->rows);
  if (prepareParser(here, longest, kPartMaxDepth)) {
    parsers.release();
    return std::nullopt;
  }

  std::atomic<bool> failed{false};
  auto fillPart = [&](dom::parser& parser, const char* text, size_t bytes, PartFrame& frame) {
    dom::element part;
    if (parser.parse(text, bytes, false).get(part) || !frame.fillRows(part.get_array().value_unsafe())) {
      failed = true;
    }
  };
  auto inPlace = [&](size_t k) {
    // The list's own "[" opens part 0 as it is.
    if (k > 0) body[cuts[k]] = '[';
    body[cuts[k + 1]] = ']';
    return body.data() + cuts[k];
  };
  try {
    runTasks(2, [&](size_t task) {
      if (task == 1) {
        for (size_t k = 0; k < h && !failed; ++k) fillPart(there, inPlace(k), cuts[k + 1] - cuts[k] + 1, *first);
        return;
      }
      fillPart(here, middle.data(), middle.size(), *second);
      for (size_t k = h + 1; k < last && !failed; ++k) fillPart(here, inPlace(k), cuts[k + 1] - cuts[k] + 1, *second);
    });
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  for (size_t k = 1; k <= last; ++k) body[cuts[k]] = ',';
  if (failed) return std::nullopt;

  first->trim();
  second->trim();
  if (!textsFit({&*first, &*second, &*tail})) return std::nullopt;
  return FilledParts{columns, std::move(*first), std::move(*second), std::move(*tail)};
}

}  // namespace

std::optional<common::Result<sdk::Frame>> frameInParts(std::string& body, std::string_view queryText,
                                                       const sdk::Logger& log, size_t minBodyBytes, size_t partBytes) {
  std::optional<FilledParts> parts;
  // Whatever was built is freed on the way out, and the table's way either finds the memory or
  // reports the shortage as it does.
  try {
    parts = fillParts(body, queryText, minBodyBytes, partBytes);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!parts) return std::nullopt;
  // The route is taken: the body goes before the columns are joined, and running out of memory
  // from here on fails the query as it does in any fill.
  std::string().swap(body);
  std::vector<sdk::Field>& fields = parts->first.converter.frame().fields;
  for (size_t k = 0; k < fields.size(); ++k) {
    for (PartFrame* more : {&parts->second, &parts->tail}) {
      sdk::Column& appended = more->converter.frame().fields[k].values;
      if (auto joined = fields[k].values.appendRows(appended); !joined) return std::unexpected(joined.error());
      appended = sdk::Column();
    }
  }
  logQueryFields(parts->columns, log);
  return std::move(parts->first.converter).takeFrame();
}

}  // namespace plugin::internal
