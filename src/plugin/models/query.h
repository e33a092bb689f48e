#pragma once
// One data query as the query editor writes it: the KQL text and the wanted result shape, plus
// the time range and interval its macros print (set by query handling, not read from the JSON).
//   auto model = plugin::ParseQueryModel(query.json);
//   if (!model) return "malformed request query: " + model.error().text();
// Plain value; one per query.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "plugin/models/macro.h"

namespace plugin {

struct QueryModel {
  int64_t DatasourceId = 0;  // "datasourceId": kept, no effect
  int64_t IntervalMs = 0;    // "intervalMs": kept; the macros use the host's interval instead
  std::string QueryText;     // "queryText": KQL with macros, then expanded in place
  std::string RefId;         // "refId": kept; responses use the host's reference ID
  std::string Format;        // "resultFormat": "table", "time_series" or "logs"
  std::string LogBodyColumn;   // "logBodyColumn": logs only, the column whose text is the line
  std::string LogLevelColumn;  // "logLevelColumn": logs only, the column that gives the level
  plugin::MacroData MacroData;  // not in the JSON
};

// Decodes the query JSON (null gives an empty model). Errors carry the decoder's description.
common::Result<QueryModel> ParseQueryModel(std::string_view json);

}  // namespace plugin
