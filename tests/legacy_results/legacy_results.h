#pragma once
// Today's results route, frozen as it was before the route was rewritten, for the differential
// tests and the fuzz target that compare the rewritten route with it. Its sources are a copy of
// the models library built into namespace legacy_plugin, so that both live in one binary; this
// header holds none of its types.
//   const auto old = legacy_results::framesFromBody(body, "q");   // vs currentFramesFromBody (route_outcome.h)
// Safe from any thread, as the route it keeps.

#include <string>
#include <string_view>
#include <vector>

#include "legacy_results/frames_outcome.h"

namespace legacy_results {

// FramesFromBody as it was.
FramesOutcome framesFromBody(std::string body, std::string_view queryText);

// ToDataFrames as it was, for a table "Table_0" whose columns have the given column types (named
// c0, c1, ...) and the rows of `rowsJson`, a JSON list of rows; "rows: ..." when those do not parse.
FramesOutcome framesFromRows(const std::vector<std::string>& columnTypes, std::string_view rowsJson,
                             std::string_view queryText);

// TableFromBody as it was: its table response as JSON, or "error: " and the failure's texts.
std::string tableFromBody(std::string body);

}  // namespace legacy_results
