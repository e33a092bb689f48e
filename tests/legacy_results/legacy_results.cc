/*
 * Runs the route built into legacy_plugin and reduces what it returns to plain outcomes and
 * strings, so callers need none of its types. Success goes through appendFrames or the JSON
 * writer; a failure becomes text whose prefix ("body: ", "rows: " or "error: ") tells which step
 * gave it.
 */
#include "legacy_results/legacy_results.h"

#include "plugin/models/column_converters.h"
#include "plugin/models/table.h"
#include "sdk/frames/arrow.h"
#include "sdk/log/logger.h"
#include "support/error_text.h"

namespace legacy_results {
namespace {

// One logger for all calls, built on first use; its sink drops each line.
const sdk::Logger& quiet() {
  static const sdk::Logger log([](std::string_view) {});
  return log;
}

}  // namespace

FramesOutcome framesFromBody(std::string body, std::string_view queryText) {
  FramesOutcome out;
  auto framed = legacy_plugin::FramesFromBody(std::move(body), queryText, quiet(), &out.sourceNames);
  if (!framed) {
    out.failure = "body: " + test::errorChain(framed.error());
  } else {
    appendFrames(out, *framed);
  }
  return out;
}

FramesOutcome framesFromRows(const std::vector<std::string>& columnTypes, std::string_view rowsJson,
                             std::string_view queryText) {
  FramesOutcome out;
  auto rows = legacy_plugin::detail::parseCellRows(rowsJson);
  if (!rows) {
    out.failure = "rows: " + test::errorChain(rows.error());
    return out;
  }
  legacy_plugin::TableResponse response;
  legacy_plugin::Table& table = response.Tables.emplace_back();
  table.TableName = "Table_0";
  for (size_t k = 0; k < columnTypes.size(); ++k) {
    // Only the column type varies between columns; "T" is a fixed data type, and display and
    // source name are the same.
    table.Columns.push_back({"c" + std::to_string(k), "T", columnTypes[k], "c" + std::to_string(k)});
  }
  table.Rows = *rows;
  appendFrames(out, legacy_plugin::ToDataFrames(response, queryText));
  return out;
}

std::string tableFromBody(std::string body) {
  auto table = legacy_plugin::TableFromBody(std::move(body), quiet());
  if (!table) return "error: " + test::errorChain(table.error());
  std::string json;
  legacy_plugin::appendTableResponseJson(json, *table);
  return json;
}

}  // namespace legacy_results
