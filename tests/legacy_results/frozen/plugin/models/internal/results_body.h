#pragma once
// Inside the models library only: the fast way from a results body to its record, the seam between
// the record's fields (result.cc) and the parse machinery behind it: the parser pool, the cell
// documents, the split parse of large bodies on two threads, and the read-ahead along the rows.
//   return internal::parseResultsBody(std::move(body), readRecord);
// Safe from any thread at once: parsers come from the process's pool (locked), and a large body
// is parsed in parts on a thread that is joined before this returns.

#include <cstddef>
#include <string>

#include <simdjson.h>

#include "common/error.h"
#include "common/json_reader.h"
#include "plugin/models/cell_rows.h"
#include "plugin/models/internal/results_parse.h"
#include "plugin/models/result.h"

namespace plugin::internal {

// Reads the record of a parsed body from its root with the record's field tables, reading "data"
// with readRows, and fails when it has no rows. The parse joins the storage to the rows.
using RecordReader = common::Result<ResultResponse> (*)(simdjson::dom::element root);

// The record of a results body, as TableFromJSON reads it: fails like it, also when there are no
// rows. Defined with the record's fields (result.cc).
common::Result<ResultResponse> readResultsRecord(simdjson::dom::element root);

// Whether the root of a part holding the text around the rows has one "result" with one "data",
// the rows list the parts were cut from: otherwise the record would read rows of another member
// (the last one written, or one spelt in other case), and the parts' rows would not be its own.
bool rowsListIsTheRecords(simdjson::dom::element root);

// Parses `body`, in parts when it is at least `partsMinBodyBytes` long, and reads it with `read`.
// Gives exactly what a whole parse gives: the same record, or the same error. Running out of
// memory fails with "out of memory parsing the query results". The body is released on return.
common::Result<ResultResponse> parseResultsBody(std::string&& body, RecordReader read,
                                                size_t partsMinBodyBytes = kPartsMinBodyBytes);

// A list of rows (null: none), each a list of cells of any kind or null (an empty row). Fails with
// the JSON reader's kind error at `path`. The rows come without storage.
common::Result<void> readRows(simdjson::dom::element value, CellRows& out, const common::JsonPath& path);

}  // namespace plugin::internal
