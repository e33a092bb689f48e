#pragma once
// Widening a query's time range outward to whole steps of a resolution when dynamic caching is
// on, so that ranges differing only inside one step expand to the same query text.
//   plugin::CacheSettings c = plugin::newCacheSettings(settings, query.range, query.interval, model);
//   model.MacroData.TimeRange = c.TimeRange;
// The resolution pattern is built once and then only read; calls are safe from any thread.

#include <chrono>
#include <string_view>

#include "common/error.h"
#include "common/time_format.h"
#include "plugin/models/query.h"
#include "plugin/models/settings.h"

namespace plugin {

// The time range macro expansion uses for one query: its own range, or a widened copy.
struct CacheSettings {
  common::TimeRange TimeRange;
};

// The query's own range when DynamicCaching is off; otherwise that range widened to the
// resolution of detectResolution(model.QueryText, interval). Never fails; `range` is not changed.
CacheSettings newCacheSettings(const DatasourceSettings& settings, const common::TimeRange& range,
                               std::chrono::nanoseconds interval, const QueryModel& model);

// The bin size of the first "by bin(<expr>, <size>)" clause when it parses as a duration and is
// larger than `interval`; otherwise `interval`, or one second when that is under a millisecond.
std::chrono::nanoseconds detectResolution(std::string_view queryText, std::chrono::nanoseconds interval);

// From moved back by expandFrom, To moved forward by expandTo.
common::TimeRange expandTimeRange(const common::TimeRange& range, std::chrono::nanoseconds resolution);

// The latest step boundary at or before `t`, steps counted from 0001-01-01T00:00:00Z; `t` itself
// when the resolution is zero or less. Keeps the zone of `t`.
common::Instant expandFrom(const common::Instant& t, std::chrono::nanoseconds resolution);
// The earliest step boundary at or after `t`; otherwise as expandFrom.
common::Instant expandTo(const common::Instant& t, std::chrono::nanoseconds resolution);

// Compiles the resolution pattern; an error if it does not compile. Called once at start-up.
common::Result<void> prepareResolutionPattern();

}  // namespace plugin
