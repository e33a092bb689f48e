/*
 * Picks a step size for a query and rounds both ends of its time range outward to it.
 * newCacheSettings is the way in: with dynamic caching on, detectResolution reads the step from
 * the query text and expandTimeRange applies it. The text must still hold its macros unexpanded,
 * since the resulting range feeds their expansion.
 */
#include "plugin/models/time_widening.h"

#include <string>

#include <re2/re2.h>

#include "common/duration.h"
#include "plugin/models/macro.h"

namespace plugin {
namespace {

using std::chrono::nanoseconds;

// "by bin(<expr>, <size>)" with exactly these blanks; the size is a "$__" name or 1 to 10 digits
// with an optional h, m or ms.
constexpr std::string_view kResolutionPattern = R"(by bin\([\w\$\(\)\.]+, ((?:\$__\w+)|(?:\d{1,10}(?:h|m|ms)?))\))";

const re2::RE2& resolutionPattern() {
  static const re2::RE2 pattern{re2::StringPiece(kResolutionPattern.data(), kResolutionPattern.size())};
  return pattern;
}

nanoseconds fallbackResolution(nanoseconds interval) {
  // Counted in whole milliseconds: 999,999 ns becomes one second, 1,000,000 ns stays as it is.
  if (interval.count() / 1'000'000 == 0) return std::chrono::seconds(1);
  return interval;
}

}  // namespace

common::Result<void> prepareResolutionPattern() {
  if (!resolutionPattern().ok())
    return common::fail("resolution pattern does not compile: " + resolutionPattern().error());
  return {};
}

nanoseconds detectResolution(std::string_view queryText, nanoseconds interval) {
  std::string binSize;
  if (!re2::RE2::PartialMatch(re2::StringPiece(queryText.data(), queryText.size()), resolutionPattern(), &binSize))
    return fallbackResolution(interval);
  // Detection sees the text before expansion, so "$__timeInterval" stands for the interval itself.
  if (containsMacro(binSize)) return fallbackResolution(interval);
  const auto size = common::parseDuration(binSize);
  // With an interval of 1m, a bin of 5m gives 5m; a bin of 1m or less, or one that does not parse,
  // leaves the interval.
  if (!size || *size <= interval) return fallbackResolution(interval);
  return *size;
}

common::Instant expandFrom(const common::Instant& t, nanoseconds resolution) {
  if (resolution.count() <= 0) return t;
  return common::addNanoseconds(t, -common::remainderSinceYearOne(t, resolution.count()));
}

common::Instant expandTo(const common::Instant& t, nanoseconds resolution) {
  if (resolution.count() <= 0) return t;
  const int64_t m = common::remainderSinceYearOne(t, resolution.count());
  // A time already on a boundary stays; without this it would move a whole step on.
  if (m == 0) return t;
  return common::addNanoseconds(t, resolution.count() - m);
}

// With a 5m step, 10:07:30 to 10:12:00 becomes 10:05:00 to 10:15:00.
common::TimeRange expandTimeRange(const common::TimeRange& range, nanoseconds resolution) {
  return {expandFrom(range.From, resolution), expandTo(range.To, resolution)};
}

CacheSettings newCacheSettings(const DatasourceSettings& settings, const common::TimeRange& range,
                               nanoseconds interval, const QueryModel& model) {
  if (!settings.DynamicCaching) return CacheSettings{range};
  return CacheSettings{expandTimeRange(range, detectResolution(model.QueryText, interval))};
}

}  // namespace plugin
