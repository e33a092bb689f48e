#pragma once
// The results route of the models library as it is now, described as the frozen route is
// (legacy_results.h), so that the two compare as plain texts.
//   EXPECT_EQ(currentFramesFromBody(body, "q"), legacy_results::framesFromBody(body, "q"));

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "legacy_results/legacy_results.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/internal/frame_in_parts.h"
#include "plugin/models/table.h"
#include "sdk/frames/arrow.h"
#include "sdk/log/logger.h"
#include "support/error_text.h"

namespace legacy_results {

inline const sdk::Logger& quietLogger() {
  static const sdk::Logger log([](std::string_view) {});
  return log;
}

inline FramesOutcome currentFramesFromBody(std::string body, std::string_view queryText) {
  FramesOutcome out;
  auto framed = plugin::FramesFromBody(std::move(body), queryText, quietLogger(), &out.sourceNames);
  if (!framed && framed.error().step == plugin::ResultsFailure::Step::Body) {
    out.failure = "body: " + test::errorChain(framed.error().error);
  } else if (!framed) {
    out.failure = "frames: " + test::errorChain(framed.error().error);
  } else {
    appendFrames(out, *framed);
  }
  return out;
}

// The body through the frame in parts alone, with parts of about `partBytes` whatever its size;
// nullopt when the parts do not take it (the table's way then decides).
inline std::optional<FramesOutcome> currentFramesInParts(std::string body, std::string_view queryText,
                                                         size_t partBytes) {
  FramesOutcome out;
  auto parts = plugin::internal::frameInParts(body, queryText, quietLogger(), 0, partBytes, &out.sourceNames);
  if (std::holds_alternative<plugin::internal::NotTaken>(parts)) return std::nullopt;
  if (auto* failure = std::get_if<plugin::ResultsFailure>(&parts)) {
    out.failure = "frames: " + test::errorChain(failure->error);
    return out;
  }
  std::vector<sdk::Frame> frames;
  frames.push_back(std::move(std::get<sdk::Frame>(parts)));
  appendFrames(out, frames);
  return out;
}

inline FramesOutcome currentFramesFromRows(const std::vector<std::string>& columnTypes, std::string_view rowsJson,
                                           std::string_view queryText) {
  FramesOutcome out;
  auto rows = plugin::detail::parseCellRows(rowsJson);
  if (!rows) {
    out.failure = "rows: " + test::errorChain(rows.error());
    return out;
  }
  plugin::TableResponse response;
  plugin::Table& table = response.Tables.emplace_back();
  table.TableName = "Table_0";
  for (size_t k = 0; k < columnTypes.size(); ++k) {
    table.Columns.push_back({"c" + std::to_string(k), "T", columnTypes[k], "c" + std::to_string(k)});
  }
  table.Rows = *rows;
  appendFrames(out, plugin::ToDataFrames(response, queryText));
  return out;
}

inline std::string currentTableFromBody(std::string body) {
  auto table = plugin::TableFromBody(std::move(body), quietLogger());
  if (!table) return "error: " + test::errorChain(table.error());
  std::string json;
  plugin::appendTableResponseJson(json, *table);
  return json;
}

}  // namespace legacy_results
