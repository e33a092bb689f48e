#include "plugin/models/internal/frame_in_parts.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "common/json_reader.h"
#include "common/memory/memory_budget.h"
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
    lengthen(rows + common::jsonLength(list));
    for (dom::element row : list) {
      dom::array cells;
      // A null row has no cells, and its fields keep their first value.
      if (!row.is_null() && (row.get(cells) || !fillRow(cells))) return false;
      ++rows;
    }
    return true;
  }

  // Fills row `rows`, which the columns hold.
  bool fillRow(dom::array cells) { return fill.fill(converter, rows, cells).has_value(); }

  // The filled rows alone.
  void trim() {
    for (sdk::Field& f : converter.frame().fields) f.values.resize(rows);
  }

 private:
  // The columns grow with the rows, a part at a time, into the room they were made with: only
  // rows that come are written, however far off the guess of the room was.
  void lengthen(size_t length) {
    for (sdk::Field& f : converter.frame().fields) {
      if (f.values.size() < length) f.values.resize(length);
    }
  }
};

// A frame of `rows` rows, with room for `room` rows (at least `rows`) without a move: only what is
// written of that room becomes memory.
std::optional<PartFrame> partFrame(const std::vector<Column>& columns, size_t rows, size_t room,
                                   std::string_view queryText) {
  auto converter = converterFrameForTable(columns, 0, queryText);
  if (!converter) return std::nullopt;
  for (sdk::Field& f : converter->frame().fields) {
    f.values.reserve(std::max(rows, room));
    f.values.resize(rows);
  }
  return PartFrame{std::move(*converter), RowFill(columns)};
}

// Whether the columns' texts together stay within a column's limit, which the table's way would
// report at the cell that passes it.
bool textsFit(const std::vector<PartFrame>& frames) {
  const auto& first = frames.front().converter.frame().fields;
  for (size_t k = 0; k < first.size(); ++k) {
    uint64_t bytes = 0;
    for (const PartFrame& f : frames) bytes += f.converter.frame().fields[k].values.textBytes().size();
    if (bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  }
  return true;
}

// The parsers of one body, one per run, back to the pool when done.
struct Parsers {
  std::vector<std::unique_ptr<dom::parser>> each;
  explicit Parsers(size_t count) {
    for (size_t i = 0; i < count; ++i) each.push_back(parserPool().takeParser());
  }
  ~Parsers() {
    for (auto& p : each)
      if (p) parserPool().keepParser(std::move(p));
  }
  // Readies every one for parts; where memory is refused they are freed instead, as the table's
  // way needs it more.
  bool prepare(size_t longest, size_t maxDepth) {
    for (auto& p : each) {
      if (prepareParser(*p, longest, maxDepth)) {
        each.clear();
        return false;
      }
    }
    return true;
  }
};

// A body's rows in the columns of a frame per run and one for the record's rows, in order, all
// of them filled.
struct FilledParts {
  std::vector<Column> columns;
  std::vector<PartFrame> frames;
  ResultFigures figures;  // the record's, for the joined frame
};

// Two runs: one cost the same CPU and memory and made this step a little slower; four took a third
// off its wall time, but each run's frame and parser are memory of their own, and what the
// process pays for that memory outweighed it (bench/notes.md).
constexpr size_t kRuns = 2;

std::optional<FilledParts> fillParts(std::string& body, std::string_view queryText, size_t minBodyBytes,
                                     size_t partBytes, std::optional<common::Error>& refused) {
  // The parts, as the parse in parts cuts them (results_parse.cc), in runs of one thread each:
  //   head  [ rows | , rows | , rows | , rows | , rows ] tail
  //   run 0:    from part 0 in place, into the frame that is given back
  //   run r:    its first part a short copy, the others in place, into columns of their own
  //   record:   a copy of the head, the last part's rows and the tail: the record, read first
  //             for the columns, its rows into columns of their own
  // The other frames are appended to the first, in order, at the end.
  const auto plan = cutRows(body, minBodyBytes, partBytes, kRuns);
  if (!plan) return std::nullopt;
  const std::vector<size_t>& cuts = plan->cuts;
  const size_t list = plan->list;
  const size_t last = cuts.size() - 1;
  const size_t runs = plan->runStarts.size() + 1;
  auto runBegin = [&](size_t r) { return r == 0 ? 0 : plan->runStarts[r - 1]; };
  auto runEnd = [&](size_t r) { return r + 1 < runs ? plan->runStarts[r] : last; };
  common::reserveJsonPadding(body, body.size());

  auto paddedCopy = [&](size_t bytes) {
    std::string copy;
    copy.reserve(bytes + simdjson::SIMDJSON_PADDING);
    return copy;
  };
  std::string record = paddedCopy(list + 1 + (body.size() - cuts[last]));
  record.append(body, 0, list + 1).append(body, cuts[last] + 1);
  std::vector<std::string> firstParts(runs);  // of each run but the first
  size_t longest = record.size();
  for (size_t r = 1; r < runs; ++r) {
    const size_t k = runBegin(r);
    firstParts[r] = paddedCopy(cuts[k + 1] - cuts[k] + 1);
    firstParts[r].append(1, '[').append(body, cuts[k] + 1, cuts[k + 1] - cuts[k] - 1).append(1, ']');
  }
  for (size_t k = 0; k < last; ++k) longest = std::max(longest, cuts[k + 1] - cuts[k] + 1);

  Parsers parsers(runs);
  dom::parser& recordParser = *parsers.each[0];
  if (!parsers.prepare(longest, simdjson::DEFAULT_MAX_DEPTH)) return std::nullopt;
  dom::element root;
  if (recordParser.parse(record.data(), record.size(), false).get(root)) return std::nullopt;
  const auto results = readResultsRecord(root);
  if (!results || !rowsListIsTheRecords(root)) return std::nullopt;
  static const sdk::Logger quiet([](std::string_view) {}, sdk::LogLevel::Error);
  const auto table = TableFromResults(*results, quiet);
  if (!table) return std::nullopt;
  const std::vector<Column>& columns = table->Tables[0].Columns;
  const CellRows& recordRows = table->Tables[0].Rows;
  auto tail = partFrame(columns, recordRows.size(), recordRows.size(), queryText);
  if (!tail) return std::nullopt;
  for (const Row& row : recordRows) {
    if (!tail->fillRow(CellAccess::array(row))) return std::nullopt;
    ++tail->rows;
  }
  // The room for the other rows is guessed from the record's rows per byte, a little over, and at
  // most one row for each three bytes ("[]," is the shortest).
  const double rowsPerByte = static_cast<double>(recordRows.size()) / static_cast<double>(body.size() - cuts[last]);
  auto guess = [&](size_t bytes) {
    return std::min(static_cast<size_t>(static_cast<double>(bytes) * rowsPerByte * 1.05) + 1024, bytes / 3 + 1);
  };
  // A frame that could never be sent is refused before its room is made, by the rows the record's
  // rows per byte give the list. The one place this decides what the table's way would only find
  // after holding the whole body parsed (over 5 GiB for a body of 616 MB), to refuse it all the same.
  const auto likelyRows = static_cast<size_t>(static_cast<double>(cuts[last] - list) * rowsPerByte);
  if (auto sendable = frameCanBeSent(tail->converter.frame(), likelyRows); !sendable) {
    refused = std::move(sendable.error());
    return std::nullopt;
  }
  // The first frame gets room for every row, so that the others are appended without a move.
  std::vector<PartFrame> frames;
  frames.reserve(runs + 1);
  for (size_t r = 0; r < runs; ++r) {
    const size_t room = r == 0 ? guess(cuts[last] - list) + tail->rows : guess(cuts[runEnd(r)] - cuts[runBegin(r)]);
    auto frame = partFrame(columns, 0, room, queryText);
    if (!frame) return std::nullopt;
    frames.push_back(std::move(*frame));
  }
  if (!parsers.prepare(longest, kPartMaxDepth)) return std::nullopt;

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
    runTasks(runs, [&](size_t r) {
      dom::parser& parser = *parsers.each[r];
      size_t k = runBegin(r);
      if (r > 0) {
        fillPart(parser, firstParts[r].data(), firstParts[r].size(), frames[r]);
        ++k;
      }
      for (; k < runEnd(r) && !failed; ++k) fillPart(parser, inPlace(k), cuts[k + 1] - cuts[k] + 1, frames[r]);
    });
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  for (size_t k = 1; k <= last; ++k) body[cuts[k]] = ',';
  if (failed) return std::nullopt;

  frames.push_back(std::move(*tail));
  for (PartFrame& f : frames) f.trim();
  if (!textsFit(frames)) return std::nullopt;
  return FilledParts{columns, std::move(frames), table->Figures};
}

}  // namespace

std::optional<common::Result<sdk::Frame>> frameInParts(std::string& body, std::string_view queryText,
                                                       const sdk::Logger& log, size_t minBodyBytes, size_t partBytes,
                                                       std::vector<std::string>* sourceNames) {
  std::optional<FilledParts> parts;
  std::optional<common::Error> refused;  // a frame too large to send, known before it is built
  // Whatever was built is freed on the way out, and the table's way either finds the memory or
  // reports the shortage as it does.
  try {
    parts = fillParts(body, queryText, minBodyBytes, partBytes, refused);
  } catch (const common::memory::BudgetExceeded&) {
    throw;  // the table's way would need more of the budget still
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (refused) return common::Result<sdk::Frame>(std::unexpected(std::move(*refused)));
  if (!parts) return std::nullopt;
  // The route is taken: the body goes before the columns are joined, and running out of memory
  // from here on fails the query as it does in any fill.
  std::string().swap(body);
  std::vector<PartFrame>& frames = parts->frames;
  size_t rows = 0;
  for (const PartFrame& f : frames) rows += f.rows;
  std::vector<sdk::Field>& fields = frames[0].converter.frame().fields;
  for (size_t k = 0; k < fields.size(); ++k) {
    for (size_t f = 1; f < frames.size(); ++f) {
      sdk::Column& appended = frames[f].converter.frame().fields[k].values;
      if (auto joined = fields[k].values.appendRows(appended); !joined) return std::unexpected(joined.error());
      appended = sdk::Column();
    }
  }
  logQueryFields(parts->columns, log);
  if (sourceNames) *sourceNames = columnSourceNames(parts->columns);
  sdk::Frame frame = std::move(frames[0].converter).takeFrame();
  addResultFigures(frame, parts->figures, rows);
  return frame;
}

}  // namespace plugin::internal
