#pragma once
// The time macros of query texts ($__timeFrom, $__timeTo, $__timeFilter(column), $__timeInterval)
// and their expansion against a query's time range and interval.
//   plugin::MacroData data{range, intervalMs};
//   auto text = plugin::Interpolate(data, "T | where $__timeFilter(StartTime)", log);
// The pattern and table are built once and then only read; calls are safe from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_format.h"
#include "sdk/log/logger.h"

namespace plugin {

// What the time macros print: the range (converted to UTC) and the interval in milliseconds.
struct MacroData {
  common::TimeRange TimeRange;
  int64_t intervalMS = 0;
};

// One macro: (argument as written between the parentheses, data, logger) → replacement text.
using MacroFunction = std::string (*)(std::string_view argument, const MacroData& data, const sdk::Logger& log);

// "datetime(<From>)".
std::string timeFromMacro(std::string_view argument, const MacroData& data, const sdk::Logger& log);
// "datetime(<To>)".
std::string timeToMacro(std::string_view argument, const MacroData& data, const sdk::Logger& log);
// "<col> >= datetime(<From>) and <col> <= datetime(<To>)", col = argument or TimeGenerated;
// logs "Time String" with the result at debug level.
std::string timeFilterMacro(std::string_view argument, const MacroData& data, const sdk::Logger& log);
// "<interval>ms", 1000 when the interval is zero.
std::string timeIntervalMacro(std::string_view argument, const MacroData& data, const sdk::Logger& log);

// A filter argument as a KQL column reference: "['text']" when it holds a space, dot or dash and
// no bracket or quote; otherwise unchanged.
std::string quoteForSpacesDotsDashes(std::string_view text);

// Macro names with their "$__" prefix → functions.
const std::map<std::string, MacroFunction, std::less<>>& macroTable();

// Compiles the macro pattern and builds the table; an error if the pattern does not compile.
// Called once at start-up, before serving.
common::Result<void> prepareMacros();

// Whether `text` holds a match of the macro pattern anywhere.
bool containsMacro(std::string_view text);

// Replaces every macro in `queryText`, left to right; the replacements are not scanned again.
// Fails with "failed to interpolate query, errors: ..." (and no text) if a name has no function.
common::Result<std::string> Interpolate(const MacroData& data, std::string_view queryText, const sdk::Logger& log);

}  // namespace plugin
