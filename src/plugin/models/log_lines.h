#pragma once
// A result frame in table form, reshaped into Grafana's log lines: "timestamp" (the first time
// field), "body", "severity" (Grafana's level names), "id" and "labels" (the other columns as a
// JSON object per row), with the frame type "log-lines" and the logs view preferred.
//   auto lines = plugin::LogLinesFromTable(std::move(frame), {model.LogBodyColumn, model.LogLevelColumn}, text);
// Column names are matched as the service spells them (source_ip): the names FramesFromBody gives,
// else recovered from the frame's display names ("Source Ip"). Pure functions; the patterns are
// compiled once and shared.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sdk/frames/frame.h"

namespace plugin {

struct LogLineColumns {
  std::string Body;   // "logBodyColumn": the column whose text is the line; empty: found by name
  std::string Level;  // "logLevelColumn": the column whose values give the level; empty: by name
};

inline constexpr std::string_view kNoTimeFieldNotice =
    "Logs queries must retrieve at least one datetime field. Returning table format instead.";

// The log-lines frame for a table frame. A frame without a time field comes back as it is, with
// the warning notice kNoTimeFieldNotice. `sourceNames` are the service's names of the fields, in
// order (another count: recovered from the display names). Columns (other than the time) for which `linked` holds
// are also kept as fields of their own after "labels", under the service's name, so that data
// links can go on them. Fails only where a column would pass Arrow's size limit.
common::Result<sdk::Frame> LogLinesFromTable(sdk::Frame table, const LogLineColumns& columns,
                                             std::string_view queryText,
                                             const std::vector<std::string>& sourceNames = {},
                                             const std::function<bool(std::string_view)>& linked = {});

// Grafana's level for a level cell's text, in any case and with surrounding blanks ignored:
// "critical", "error", "warning", "info", "debug", "trace" or "unknown" (the README lists the
// words; numbers are syslog severities 0 to 7).
std::string_view logLevelFor(std::string_view value);

// The text literals the query searches for (has, contains, ==, their _cs and !~ kin excluded),
// unescaped, in order, without repeats: what the logs view highlights.
std::vector<std::string> querySearchWords(std::string_view queryText);

// The row bound of the query's last take or limit stage, if any.
std::optional<int64_t> queryRowLimit(std::string_view queryText);

}  // namespace plugin
