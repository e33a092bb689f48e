#pragma once
// Inside the models library only: the parsed body behind cells, and the conversions between the
// parser's views and the opaque cell views of cell_value.h.
//   auto storage = parseCellDocument(std::move(body));   // then decode from (*storage)->docs[0].root()
// Immutable once parsed and no longer tied to the parser that made it, so it is safe to share.
// When the last CellRows that holds it goes, its documents are kept for the next body in the
// process's parser pool (parser_pool.h), which may start the idle release thread then. A large
// results body may be parsed in parts (results_parse.h): then the storage holds one document per
// part, each a view into the memory of the documents of the thread that parsed it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "common/error.h"
#include "common/memory/large_allocator.h"
#include "plugin/models/cell_rows.h"
#include "plugin/models/cell_value.h"
#include "plugin/models/internal/simdjson_layout.h"

namespace plugin::internal {

class CellDocument {
 public:
  CellDocument() = default;
  CellDocument(const CellDocument&) = delete;
  CellDocument& operator=(const CellDocument&) = delete;
  // The documents' memory is kept for the next body.
  ~CellDocument();

  // In a fixed array: cells point at their document, which must not move. Unused ones stay empty.
  std::array<simdjson::dom::document, 3> docs;
  // A body parsed in parts: the parts' documents, views into the memory of `docs`
  // (simdjson_layout::viewBuffers); made before the parse and never resized, as cells point at them.
  std::vector<simdjson::dom::document> parts;
};

// The parsed body that cells view, owned by the CellRows made from it.
using CellStorage = std::shared_ptr<const CellDocument>;
using RowList = common::memory::LargeVector<Row>;

struct CellAccess {
  // Inline: the frame fill makes one per cell.
  static CellValue value(simdjson::dom::element e) { return CellValue(simdjson_layout::toCellView(e)); }
  static simdjson::dom::element element(const CellValue& v) {
    return simdjson_layout::fromCellView<simdjson::dom::element>(v.view_);
  }
  static CellList list(simdjson::dom::array a);
  static CellObject object(simdjson::dom::object o);
  // The row's cells as the parser's array (a null row: an empty one).
  static simdjson::dom::array array(const CellList& row) {
    return simdjson_layout::fromCellView<simdjson::dom::array>(row.view_);
  }
  // Rows whose cells view `storage`; only a parse makes them.
  static CellRows rows(RowList rows, CellStorage storage) {
    return CellRows(std::make_shared<const RowList>(std::move(rows)), std::move(storage));
  }
  // The same rows with the storage behind them: a parse reads its rows before it hands the
  // storage out.
  static CellRows withStorage(CellRows rows, CellStorage storage) {
    rows.storage_ = std::move(storage);
    return rows;
  }
  // Whether the row stands for a null row of the body (a default, empty list).
  static bool isNullRow(const CellList& row);
};

// Readies a parser, kept or new, for a text of `bodyBytes` bytes with containers nested at most
// `maxDepth` deep: every buffer the parse needs is allocated up front (large ones on huge pages).
// On an error (MEMALLOC when memory is refused, CAPACITY beyond 4 GiB) the parser must not parse,
// and is best freed rather than kept.
simdjson::error_code prepareParser(simdjson::dom::parser& parser, size_t bodyBytes, size_t maxDepth);
// Readies a parser for texts of at most `textBytes` bytes each, parsed one after the other into
// its document's memory, `arenaBytes` bytes of text in all (each text's part of it as if allocated
// for that text alone, arenaFits). Errors as prepareParser's.
simdjson::error_code prepareArenaParser(simdjson::dom::parser& parser, size_t textBytes, size_t arenaBytes,
                                        size_t maxDepth);
// Whether a text of `textBytes` bytes still fits in the document `arena`, beyond `tapeAt` entries
// and `stringsAt` string bytes used.
bool arenaFits(const simdjson::dom::document& arena, size_t tapeAt, size_t stringsAt, size_t textBytes);
// The error for a prepareParser failure: "out of memory parsing the query results" for MEMALLOC,
// the JSON reader's text for the others.
common::Error parserError(simdjson::error_code code);
// Storage holding the documents the parsers made, in order (at most three), leaving the parsers
// without one; the parsers' structural index of a large body goes back to the system.
CellStorage takeDocuments(std::span<simdjson::dom::parser* const> parsers);

// Parses a whole body with the JSON reader's rules. The body is taken over so that it can be
// padded in place instead of copied; it is released before this returns.
// The body's value is storage->docs[0].root().
common::Result<CellStorage> parseCellDocument(std::string body);
// Same for bytes owned elsewhere (copied once into a padded buffer).
common::Result<CellStorage> parseCellDocument(std::string_view body);

}  // namespace plugin::internal
