#include "plugin/models/internal/results_parse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "common/json_reader.h"
#include "plugin/models/internal/cell_document.h"
#include "plugin/models/internal/parser_pool.h"
#include "plugin/models/internal/simdjson_layout.h"
#include "plugin/models/internal/task_runner.h"

namespace plugin::internal {
namespace {

namespace dom = simdjson::dom;

constexpr size_t npos = std::string_view::npos;

// How far a row is read to count its cells when looking for a split point.
constexpr size_t kMaxRowScan = size_t{1} << 16;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view text, size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// Offset of the quote that closes the text whose opening quote is at `at`, or npos before `end`.
size_t closingQuote(std::string_view text, size_t at, size_t end) {
  size_t i = at + 1;
  while (i < end && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i < end ? i : npos;
}

struct ScannedRow {
  size_t cells;
  size_t end;  // the closing "]"
};

// The row whose "[" is at `at`, read as if the text before it closed every text it opened.
std::optional<ScannedRow> scanRow(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  const size_t end = std::min(text.size(), at + kMaxRowScan);
  size_t depth = 0;
  size_t commas = 0;
  bool anyCell = false;
  for (size_t i = at; i < end; ++i) {
    const char c = text[i];
    if (c == '"') {
      i = closingQuote(text, i, end);
      if (i == npos) return std::nullopt;
      anyCell = true;
    } else if (c == '[' || c == '{') {
      if (depth == 1) anyCell = true;
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return ScannedRow{anyCell ? commas + 1 : 0, i};
    } else if (depth == 1 && c == ',') {
      ++commas;
    } else if (!isSpace(c)) {
      anyCell = true;
    }
  }
  return std::nullopt;
}

}  // namespace

size_t findRowsList(std::string_view body, size_t limit) {
  // The containers open on the way: the root object, and then "result"'s object when the next
  // level is that; deeper or other containers are only counted.
  size_t pathDepth = 0;       // 1: in the root object; 2: in "result"'s object
  size_t otherDepth = 0;      // open containers below pathDepth that are off the path
  std::string_view lastText;  // in valid JSON, the key of the member whose value comes next
  const size_t end = std::min(body.size(), limit);
  for (size_t i = 0; i < end; ++i) {
    const char c = body[i];
    if (c == '"') {
      const size_t close = closingQuote(body, i, end);
      if (close == npos) return npos;
      lastText = body.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '{' || c == '[') {
      if (otherDepth > 0) {
        ++otherDepth;
      } else if (pathDepth == 0) {
        if (c != '{') return npos;
        pathDepth = 1;
      } else if (pathDepth == 1 && c == '{' && lastText == "result") {
        pathDepth = 2;
      } else if (pathDepth == 2 && c == '[' && lastText == "data") {
        return i;
      } else {
        otherDepth = 1;
      }
    } else if (c == '}' || c == ']') {
      if (otherDepth > 0) {
        --otherDepth;
      } else if (--pathDepth == 0) {
        return npos;  // the root closed first
      }
    }
  }
  return npos;
}

size_t findRowBoundary(std::string_view body, size_t from, size_t window, size_t cells) {
  const size_t end = std::min(body.size(), from + window);
  for (size_t i = body.find(']', from); i < end; i = body.find(']', i + 1)) {
    const size_t comma = skipSpace(body, i + 1);
    if (comma >= end || body[comma] != ',') continue;
    const size_t next = skipSpace(body, comma + 1);
    const auto row = scanRow(body, next);
    if (!row || row->cells != cells) continue;
    const size_t after = skipSpace(body, row->end + 1);
    if (after < body.size() && (body[after] == ',' || body[after] == ']')) return comma;
  }
  return npos;
}

namespace {

// A thread's parts, parsed one after the other into one document's memory.
struct Arena {
  dom::parser& parser;
  size_t tapeAt = 0;
  size_t stringsAt = 0;
};

simdjson::error_code parsePart(Arena& arena, const char* text, size_t bytes, dom::document& part) {
  if (!arenaFits(arena.parser.doc, arena.tapeAt, arena.stringsAt, bytes)) return simdjson::CAPACITY;
  simdjson_layout::viewBuffers(part, arena.parser.doc, arena.tapeAt, arena.stringsAt);
  if (const auto code = simdjson_layout::parseInto(arena.parser, text, bytes, part)) return code;
  arena.tapeAt += simdjson_layout::tapeLength(part);
  arena.stringsAt += simdjson_layout::stringsLength(arena.parser, text, part);
  return simdjson::SUCCESS;
}

}  // namespace

std::optional<RowParts> cutRows(std::string_view body, size_t minBodyBytes, size_t partBytes, size_t runs) {
  if (body.size() < minBodyBytes || body.size() < 1024 || std::thread::hardware_concurrency() < 2) return std::nullopt;
  const size_t limit = body.size() / 16;  // a longer head or search for a boundary is not worth it
  const size_t list = findRowsList(body, limit);
  if (list == npos) return std::nullopt;
  const auto firstRow = scanRow(body, skipSpace(body, list + 1));
  if (!firstRow) return std::nullopt;
  const size_t headBytes = list + 1;
  const size_t minPart = headBytes + simdjson::SIMDJSON_PADDING + 2;
  const size_t step = std::max(minPart, std::min(partBytes, (body.size() - list) / 8));
  RowParts plan{.list = list, .cuts = {list}, .runStarts = {}};
  std::vector<size_t>& cuts = plan.cuts;
  for (;;) {
    const size_t from = cuts.back() + step;
    if (from >= body.size() || body.size() - from < step / 2) break;
    const size_t cut = findRowBoundary(body, from, limit, firstRow->cells);
    if (cut == npos) break;
    cuts.push_back(cut);
  }
  if (cuts.size() < 3) return std::nullopt;
  // Each run but the first starts with a part of its own, cut short: it need only be longer than
  // the padding and the head. A short one is copied into memory the process has, where a part of
  // the usual size would be fresh pages each body.
  const size_t parts = cuts.size() - 1;  // the last one aside
  runs = std::max<size_t>(2, std::min(runs, parts));
  std::vector<size_t> starts(runs - 1);
  std::vector<uint8_t> inserted(runs - 1, 0);
  // From the last run back, so that a part inserted does not move the starts still to come.
  for (size_t r = runs - 1; r >= 1; --r) {
    const size_t k = r * parts / runs;
    const size_t shortCut = findRowBoundary(body, cuts[k] + minPart, limit, firstRow->cells);
    if (shortCut != npos && shortCut < cuts[k + 1] && cuts[k + 1] - shortCut >= minPart) {
      cuts.insert(cuts.begin() + static_cast<std::ptrdiff_t>(k) + 1, shortCut);
      inserted[r - 1] = 1;
    }
    starts[r - 1] = k;
  }
  // A part inserted in an earlier run moves the later runs' starts on by one.
  size_t shift = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    plan.runStarts.push_back(starts[i] + shift);
    shift += inserted[i];
  }
  return plan;
}

std::optional<CellStorage> parseResultsInParts(std::string& body, size_t minBodyBytes, size_t partBytes) {
  // The rows are cut at row boundaries c[1] < c[2] < ... (the "," between two rows) into parts
  // (P for padding, the bytes the parser may read past a part):
  //   head  [ rows | , rows | , rows | , rows | , rows ] tail
  //   part 0: [ rows ]                                  (in place: c[1] becomes "]")
  //   part 1:         [ rows ]                          (in place: c[1] then becomes "[")
  //   part h:                 [ rows ]                  (a copy, short)
  //   part h+1 ..:                     [ rows ]         (in place)
  //   last:                   head   [ rows ] tail      (head moved, in place)
  // Parts 0 .. h-1 are parsed on a second thread while the others are parsed here, in order. No
  // thread writes where the other reads: part h is a copy longer than P, so the second thread's
  // reads past part h-1 end before part h+1 begins; and the head takes the place of the part
  // before the last, longer than the head and P, which this thread has parsed by then.
  const auto plan = cutRows(body, minBodyBytes, partBytes);
  if (!plan) return std::nullopt;
  const std::vector<size_t>& cuts = plan->cuts;
  const size_t list = plan->list;
  const size_t headBytes = list + 1;
  const size_t h = plan->runStarts.front();
  const size_t last = cuts.size() - 1;
  auto bytesOf = [&](size_t k) { return k < last ? cuts[k + 1] - cuts[k] + 1 : body.size() - (cuts[last] - list); };
  size_t bytes[2] = {0, 0};    // [0]: this thread's parts, [1]: the second thread's
  size_t longest[2] = {0, 0};
  for (size_t k = 0; k <= last; ++k) {
    const size_t t = k < h ? 1 : 0;
    // Room for the rounding of each part's share of the document's memory.
    bytes[t] += bytesOf(k) + 64;
    longest[t] = std::max(longest[t], bytesOf(k));
  }
  common::reserveJsonPadding(body, body.size());  // the last part ends where the body ends

  // The pool hands out its largest parser, with its largest document, first: the larger share
  // takes it, so that from one body to the next each thread finds the memory it needs and none grows.
  ParserPool& pool = parserPool();
  std::unique_ptr<dom::parser> parsers[2];
  std::shared_ptr<CellDocument> storage;
  std::string middle;
  std::string saved;  // the text the head takes the place of
  try {
    for (auto& p : parsers) p = pool.takeParser();
    storage = std::make_shared<CellDocument>();
    storage->parts.resize(cuts.size());
    middle.reserve(bytesOf(h) + simdjson::SIMDJSON_PADDING);
    saved.assign(body, cuts[last] - list, headBytes);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // the parsers made so far are freed: the whole body needs the memory more
  }
  const size_t mine = bytes[0] >= bytes[1] ? 0 : 1;
  dom::parser& here = *parsers[mine];
  dom::parser& there = *parsers[1 - mine];
  // Where memory is refused the parsers are freed, not kept, and the body is parsed whole, which
  // needs no more than the parts did and reports the shortage itself.
  if (prepareArenaParser(there, longest[1], bytes[1], kPartMaxDepth) ||
      prepareArenaParser(here, longest[0], bytes[0], kPartMaxDepth)) {
    return std::nullopt;
  }
  middle += '[';
  middle.append(body, cuts[h] + 1, cuts[h + 1] - cuts[h] - 1);
  middle += ']';

  std::vector<dom::document>& parts = storage->parts;
  simdjson::error_code errors[2] = {simdjson::SUCCESS, simdjson::SUCCESS};
  runTasks(2, [&](size_t task) {
    if (task == 1) {
      Arena arena{there};
      for (size_t k = 0; k < h && !errors[1]; ++k) {
        // The list's own "[" opens part 0 as it is: it belongs to the head, which the other thread
        // copies meanwhile, so it is not written.
        if (k > 0) body[cuts[k]] = '[';
        body[cuts[k + 1]] = ']';
        errors[1] = parsePart(arena, body.data() + cuts[k], bytesOf(k), parts[k]);
      }
      return;
    }
    Arena arena{here};
    errors[0] = parsePart(arena, middle.data(), middle.size(), parts[h]);
    for (size_t k = h + 1; k < last && !errors[0]; ++k) {
      body[cuts[k]] = '[';
      body[cuts[k + 1]] = ']';
      errors[0] = parsePart(arena, body.data() + cuts[k], bytesOf(k), parts[k]);
    }
    if (errors[0]) return;
    // The record itself is nested as deeply as in the body.
    errors[0] = here.allocate(here.capacity(), simdjson::DEFAULT_MAX_DEPTH);
    if (errors[0]) return;
    std::memmove(body.data() + cuts[last] - list, body.data(), headBytes);
    errors[0] = parsePart(arena, body.data() + cuts[last] - list, bytesOf(last), parts[last]);
  });
  std::memcpy(body.data() + cuts[last] - list, saved.data(), headBytes);
  for (size_t k = 1; k <= last; ++k) body[cuts[k]] = ',';
  if (errors[0] || errors[1]) {
    storage.reset();  // its parts view the parsers' documents
    for (auto& p : parsers) pool.keepParser(std::move(p));
    return std::nullopt;
  }
  storage->docs[0] = takeDocumentFrom(here.doc);
  storage->docs[1] = takeDocumentFrom(there.doc);
  for (auto& p : parsers) pool.keepParser(std::move(p));
  return storage;
}

}  // namespace plugin::internal
