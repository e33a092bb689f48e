#include "plugin/models/internal/results_parse.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "common/json_reader.h"
#include "plugin/models/internal/cell_document.h"
#include "plugin/models/internal/parser_pool.h"
#include "plugin/models/internal/task_runner.h"

namespace plugin::internal {
namespace {

namespace dom = simdjson::dom;

constexpr size_t npos = std::string_view::npos;

// A part's rows sit two levels higher than in the body (below the root and "result"), so its
// parser allows two levels less, and a body nested too deeply fails in parts as it does whole.
constexpr size_t kPartMaxDepth = simdjson::DEFAULT_MAX_DEPTH - 2;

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

std::optional<CellStorage> parseResultsInParts(std::string& body, size_t minBodyBytes) {
  if (body.size() < minBodyBytes || body.size() < 1024 || std::thread::hardware_concurrency() < 2) return std::nullopt;
  // The text is cut into three parts (P for padding, the bytes the parser may read past a part):
  //   head  [ rows 1..i  ,  rows i+1..j  ,  rows j+1..n ] tail
  //   B:    [ rows 1..i  ]  P                                         (in place)
  //   C:                 [  rows i+1..j ]                             (a copy)
  //   A:                       head  [  rows j+1..n ] tail            (head moved, in place)
  // B is parsed on a second thread while A and C are parsed here; rows i+1..j are those whose
  // place the head takes, so they must span more than the head and B's padding.
  const size_t limit = body.size() / 16;  // a longer head or middle part is not worth it
  const size_t list = findRowsList(body, limit);
  if (list == npos) return std::nullopt;
  const auto firstRow = scanRow(body, skipSpace(body, list + 1));
  if (!firstRow) return std::nullopt;
  const size_t cut1 = findRowBoundary(body, list + (body.size() - list) / 2, limit, firstRow->cells);
  if (cut1 == npos) return std::nullopt;
  const size_t headBytes = list + 1;
  const size_t cut2 = findRowBoundary(body, cut1 + 1 + simdjson::SIMDJSON_PADDING + headBytes, limit,
                                              firstRow->cells);
  if (cut2 == npos) return std::nullopt;
  common::reserveJsonPadding(body, body.size());  // A ends where the body ends

  const char* const bText = body.data() + list;
  const size_t bBytes = cut1 + 1 - list;
  const char* const aText = body.data() + cut2 - list;
  const size_t aBytes = body.size() - (cut2 - list);
  // The pool hands out its largest parser first: the larger part takes it, so that from one body
  // to the next each part finds a parser as large as it needs and no buffer grows.
  ParserPool& pool = parserPool();
  std::unique_ptr<dom::parser> parsers[3];
  std::string middle;
  try {
    for (auto& p : parsers) p = pool.takeParser();
    middle.reserve(cut2 - cut1 + 1 + simdjson::SIMDJSON_PADDING);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // the parsers made so far are freed: the whole body needs the memory more
  }
  if (bBytes > aBytes) std::swap(parsers[0], parsers[1]);
  dom::parser& a = *parsers[0];
  dom::parser& b = *parsers[1];
  dom::parser& c = *parsers[2];
  middle += '[';
  middle.append(body, cut1 + 1, cut2 - cut1 - 1);
  middle += ']';
  // Where memory is refused the parsers are freed, not kept, and the body is parsed whole, which
  // needs no more than the parts did and reports the shortage itself.
  if (prepareParser(b, bBytes, kPartMaxDepth) || prepareParser(a, aBytes, simdjson::DEFAULT_MAX_DEPTH) ||
      prepareParser(c, middle.size(), kPartMaxDepth)) {
    return std::nullopt;
  }

  body[cut1] = ']';
  simdjson::error_code aError = simdjson::UNINITIALIZED;
  simdjson::error_code bError = simdjson::UNINITIALIZED;
  simdjson::error_code cError = simdjson::UNINITIALIZED;
  runTasks(2, [&](size_t task) {
    if (task == 1) {
      bError = b.parse(bText, bBytes, false).error();
      return;
    }
    // The head goes where rows i+1..j and the "," after them were; B reads none of those bytes.
    std::memmove(body.data() + cut2 - list, body.data(), headBytes);
    aError = a.parse(aText, aBytes, false).error();
    cError = aError ? aError : c.parse(middle).error();
  });
  body[cut1] = ',';
  std::memcpy(body.data() + cut1 + 1, middle.data() + 1, cut2 - cut1 - 1);
  body[cut2] = ',';
  if (aError || bError || cError) {
    for (auto& p : parsers) pool.keepParser(std::move(p));
    return std::nullopt;
  }

  dom::parser* const order[] = {&a, &b, &c};
  CellStorage parts = takeDocuments(order);
  for (auto& p : parsers) pool.keepParser(std::move(p));
  return parts;
}

}  // namespace plugin::internal
