#pragma once
// Inside the models library only: a large results body parsed in parts on two threads. The parse
// was the one step of a query's answer that a single thread did alone; split at rows near the
// middle, each thread takes half the time. Each thread parses its half as a run of parts of a few
// MB, one after the other, into one document's memory: the parser's index of structural
// characters is then only as large as a part, and the same memory serves every part and every
// body, where an index of the whole half was fresh memory as large as the half itself.
//   if (auto parts = parseResultsInParts(body)) { ... decode partsRoot(**parts), then partsLeadingRows(**parts) ... }
//   else { ... parse the body whole ... }
// The body is split where its text shows the rows list of "result"."data"; the parts are parsed as
// documents of their own, and only when every part parses is the split taken, which is exactly
// when the whole body parses to the same values. Anything else (no split point, a part that fails)
// gives nullopt, and the body is then parsed whole, for its values or its exact error.
// Starts one thread (runTasks) and joins it before returning; parsers come from the process's pool.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "plugin/models/internal/cell_document.h"

namespace plugin::internal {

// Smaller bodies parse in a few milliseconds, where a second thread gains little.
inline constexpr size_t kPartsMinBodyBytes = size_t{4} << 20;
// The text of one part, at most about: its index then stays in the processor's caches from the
// first stage of the parse to the second.
inline constexpr size_t kPartBytes = size_t{2} << 20;

// A part's rows sit two levels higher than in the body (below the root and "result"), so its
// parser allows two levels less, and a body nested too deeply fails in parts as it does whole.
inline constexpr size_t kPartMaxDepth = simdjson::DEFAULT_MAX_DEPTH - 2;

// Where the rows of a large body are cut into parts, and which thread takes which.
struct RowParts {
  size_t list = 0;           // offset of the "[" that opens "result"."data"
  std::vector<size_t> cuts;  // where each part begins: `list`, then the "," before its first row
  // The parts but the last are taken in runs, one thread each, in order: the first run from part
  // 0, each other from the part given here, which is short and parsed from a copy, so that no
  // thread writes where another reads. Ascending.
  std::vector<size_t> runStarts;
};

// The parts of `body` when it is at least `minBodyBytes` long and more than one processor is
// there: at least three, each about `partBytes` long (at most an eighth of the rows), cut where
// the text shows a "," between two rows with as many cells as the first, in `runs` runs (fewer
// where there are not enough parts; at least two). The last part holds the text after the rows as
// well. nullopt when the body is smaller or no such cuts are found.
std::optional<RowParts> cutRows(std::string_view body, size_t minBodyBytes, size_t partBytes, size_t runs = 2);

// Parses `body` in parts when it is at least `minBodyBytes` long and more than one processor is
// there, into the documents of all parts, each about `partBytes` long (at most an eighth of the
// rows). The body's text is changed while its parts are parsed and restored before this returns.
std::optional<CellStorage> parseResultsInParts(std::string& body, size_t minBodyBytes = kPartsMinBodyBytes,
                                               size_t partBytes = kPartBytes);

// The body with its leading rows left out of "result"."data".
inline simdjson::dom::element partsRoot(const CellDocument& parts) { return parts.parts.back().root(); }
// The documents of those rows, in the order of the body, each a list of rows; the rows of the
// root's "data" follow them.
inline std::span<const simdjson::dom::document> partsLeadingRows(const CellDocument& parts) {
  return std::span<const simdjson::dom::document>(parts.parts).first(parts.parts.size() - 1);
}
// Offset of the "[" that opens "result"."data" in the root object, found by reading the text
// before it, within the first `limit` bytes; npos when not found there, or written with escapes.
size_t findRowsList(std::string_view body, size_t limit);
// Offset of a "," between two rows of a rows list, at or after `from` and before `from + window`:
// it follows a "]" and precedes the "[" of a row with `cells` cells that is followed by "," or "]"
// (white space allowed between). Such text inside a row or a text cell is mostly passed over;
// where it is not, the part that it ends fails to parse.
size_t findRowBoundary(std::string_view body, size_t from, size_t window, size_t cells);

}  // namespace plugin::internal
