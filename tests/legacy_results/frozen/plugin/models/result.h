#pragma once
// plugin/models: the data source's own records and what turns them into each other: settings
// (settings.h), the query model and macros (query.h, macro.h), time-range widening
// (time_widening.h), and the results path, one query's answer from body to frames: TableFromJSON
// (this file) -> TableFromResults (table.h) -> ToDataFrames (column_converters.h). The cells
// (cell_value.h) and rows (cell_rows.h) on that path view the parsed body; internal/ holds the
// machinery that makes it fast (parser pool, split parse, fast fills), behind two seams.
//
// The query service's results body, decoded as it is sent, and the first step of the result
// table: TableFromJSON. Cells are views into the parsed body, which the record's rows keep alive.
//   auto results = plugin::TableFromJSON(std::move(body));
//   if (!results) return std::unexpected(common::wrap("error in reading results", results.error()));
// Safe from any thread at once. Parsing shares the process's parser pool (locked inside), and a
// body of 4 MiB or more is parsed on two threads, the second started and joined
// here. A decoded record is immutable and safe to read from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "plugin/models/cell_rows.h"

namespace plugin {

// Figures the service may leave out: a missing key or null is nullopt, unlike 0.
struct ResultStatistics {
  std::optional<double> Elapsed;  // seconds
  std::optional<int64_t> RowsRead;
  std::optional<int64_t> BytesRead;
};

struct ResultColumnMeta {
  std::string Name;
  std::string Type;  // the service's type text, e.g. "Nullable(String)"
  std::string DomainType;
  std::string DomainDescription;
  bool DomainIsArray = false;
  std::string DomainInternalType;
  std::string DomainInternalSubType;
};

struct ResultData {
  std::vector<ResultColumnMeta> Meta;
  CellRows Data;  // cell i of a row belongs to column i; rows may be shorter or longer
  std::optional<int64_t> Rows;
  std::optional<int64_t> RowsBeforeLimitAtLeast;
  ResultStatistics Statistics;
};

// Integer fields are 64-bit on every target, so counts above 2^31 decode on 32-bit builds too.
struct ResultResponse {
  std::optional<ResultData> Result;  // absent when "result" is missing or null
  int64_t Offset = 0;
  std::optional<int64_t> TotalCount;  // rows of the whole result, of which this body may be a page
  int64_t Pagesize = 0;
};

// Decodes a results body. Fails with the JSON reader's error when the body is not JSON or a value
// has the wrong kind for its field (anywhere, used or not), and with "unable to parse response,
// parsed response has no data" when "result" or its "data" is missing, null or empty. Taking the
// body by rvalue lets it be padded in place rather than copied.
common::Result<ResultResponse> TableFromJSON(std::string&& body);
common::Result<ResultResponse> TableFromJSON(std::string_view body);

namespace detail {
// TableFromJSON with the body size from which the body is parsed in parts, on two threads.
common::Result<ResultResponse> TableFromJSON(std::string&& body, size_t partsMinBodyBytes);
}  // namespace detail

}  // namespace plugin
