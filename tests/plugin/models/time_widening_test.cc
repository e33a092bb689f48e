/*
 * Checks how a query's time range is widened to whole steps, so that its ends fall on step
 * boundaries. detectResolution picks the step from the query text and the interval, expandFrom and
 * expandTo move one end each, and newCacheSettings joins them when dynamic caching is on. The
 * tests cover the joined path first, then the choice of the step, then the rounding with zones and
 * far-off dates.
 */
#include "plugin/models/time_widening.h"

#include <gtest/gtest.h>

#include <limits>

namespace plugin {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Unix milliseconds of 2024-03-01 at hh:mm:ss.mmm UTC.
int64_t mar1(int h, int m, int s, int ms = 0) {
  return 1709251200000 + ((h * 60 + m) * 60 + s) * 1000LL + ms;
}
common::Instant at(int h, int m, int s, int ms = 0) { return common::instantFromUnixMillis(mar1(h, m, s, ms)); }

// Neither end lies on a whole minute, and the start has an extra 500 ms. Even a one-second step
// therefore moves the start, to 10:17:45, while the end stays at 11:02:10.
const common::TimeRange kRange{at(10, 17, 45, 500), at(11, 2, 10)};

DatasourceSettings caching(bool on) {
  DatasourceSettings s;
  s.DynamicCaching = on;
  return s;
}

QueryModel withText(std::string text) {
  QueryModel m;
  m.QueryText = std::move(text);
  return m;
}

// The step is the larger of the bin size and the interval: a 5-minute bin with a 10-minute
// interval gives 10:10 to 11:10. Steps count from the start of year one, not from 1970. For 7
// minutes that gives a start of 10:17, where counting from 1970 would give 10:11. With no bin and
// a zero interval the step is one second.
TEST(NewCacheSettings, WidensTheRangeToWholeStepsAsTheExamplesShow) {
  struct Case {
    const char* name;
    std::string text;
    nanoseconds interval;
    common::TimeRange want;
  };
  const std::string summarize = "T | summarize count() by bin(TimeGenerated, ";
  const Case cases[] = {
      {"bin above the interval", summarize + "5m)", 1min, {at(10, 15, 0), at(11, 5, 0)}},
      {"interval above the bin", summarize + "5m)", 10min, {at(10, 10, 0), at(11, 10, 0)}},
      {"hour bin", summarize + "1h)", 59min, {at(10, 0, 0), at(12, 0, 0)}},
      {"7-minute steps count from year one", summarize + "7m)", 1min, {at(10, 17, 0), at(11, 6, 0)}},
      {"interval macro as bin", summarize + "$__timeInterval)", 30s, {at(10, 17, 30), at(11, 2, 30)}},
      {"seconds are not a bin unit", summarize + "30s)", 30s, {at(10, 17, 30), at(11, 2, 30)}},
      {"no bin clause", "T | take 10", 30s, {at(10, 17, 30), at(11, 2, 30)}},
      {"no bin clause, zero interval", "T | take 10", 0ns, {at(10, 17, 45), at(11, 2, 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CacheSettings got = newCacheSettings(caching(true), kRange, c.interval, withText(c.text));
    // The text is in UTC whatever the instant's offset, so this compares the moments only; offsets
    // are checked in a later test.
    EXPECT_EQ(common::formatRFC3339Nano(got.TimeRange.From), common::formatRFC3339Nano(c.want.From));
    EXPECT_EQ(common::formatRFC3339Nano(got.TimeRange.To), common::formatRFC3339Nano(c.want.To));
  }
}

// The query has a one-hour bin that would widen the range to 10:00 and 12:00, so an unchanged
// range shows that the setting alone decides.
TEST(NewCacheSettings, KeepsTheQuerysOwnRangeWhenCachingIsOff) {
  const CacheSettings got =
      newCacheSettings(caching(false), kRange, 1min, withText("T | summarize count() by bin(TimeGenerated, 1h)"));
  EXPECT_EQ(got.TimeRange, kRange);
}

// A clause fits only in its exact form: lower-case words, one blank between them, a blank after
// the comma, at most ten digits and a known unit. Clauses that do not fit are passed over, but the
// first one that fits settles the matter: with 1m and then 2h at a 5-minute interval the answer is
// 5 minutes. A size too large for a nanosecond count, such as 9999999999h, is ignored.
TEST(DetectResolution, TakesTheFirstFittingBinSizeOnlyWhenItIsAboveTheInterval) {
  struct Case {
    const char* name;
    std::string_view text;
    nanoseconds interval;
    nanoseconds want;
  };
  // The bin is compared with the interval as given, before the one-second fallback: 5ms wins over
  // 0ns, although it is shorter than a second. The fallback replaces intervals such as 0 and
  // 999999ns, but 1ms and -1ms are returned as they are.
  const Case cases[] = {
      {"bin equal to the interval", "by bin(T, 5m)", 5min, 5min},
      {"bin below the interval", "by bin(T, 1m)", 5min, 5min},
      {"milliseconds above a zero interval", "by bin(T, 5ms)", 0ns, 5ms},
      {"bare zero", "by bin(T, 0)", 0ns, 1s},
      {"zero hours", "by bin(T, 0h)", 30s, 30s},
      {"bare number without unit", "by bin(T, 5)", 30s, 30s},
      {"no blank after the comma", "by bin(TimeGenerated,5m)", 1min, 1min},
      {"two blanks between the words", "by  bin(TimeGenerated, 5m)", 1min, 1min},
      {"upper-case words", "BY BIN(TimeGenerated, 5m)", 1min, 1min},
      {"eleven digits", "by bin(T, 12345678901m)", 1min, 1min},
      {"ten digits", "by bin(T, 1234567890ms)", 1min, 1234567890ms},
      {"beyond the duration range", "by bin(T, 9999999999h)", 1min, 1min},
      {"unknown macro name", "by bin(T, $__interval)", 1min, 1min},
      {"a later fitting clause is taken", "by bin(T,5m) | by bin(T, 2h)", 1min, 2h},
      {"only the first fitting clause counts", "by bin(T, 1m) | by bin(T, 2h)", 5min, 5min},
      {"expression with calls and dots", "by bin(todatetime(a.b), 15m)", 1min, 15min},
      {"interval under a millisecond", "T", 999999ns, 1s},
      {"interval of a millisecond", "T", 1ms, 1ms},
      {"negative interval of a millisecond", "T", -1ms, -1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detectResolution(c.text, c.interval).count(), c.want.count());
  }
}

// An end already on a boundary stays there, so widening twice changes nothing more. Rounding works
// on the moment itself and only carries the offset along: with 3600 seconds set, the start still
// becomes 10:17:00 UTC.
TEST(ExpandTimeRange, LeavesBoundariesInPlaceAndKeepsZones) {
  const common::TimeRange onSteps{at(10, 15, 0), at(11, 5, 0)};
  EXPECT_EQ(expandTimeRange(onSteps, 5min), onSteps);

  common::Instant zoned = at(10, 17, 45, 500);
  zoned.utcOffsetSeconds = 3600;
  const common::Instant from = expandFrom(zoned, 1min);
  const common::Instant to = expandTo(zoned, 1min);
  EXPECT_EQ(common::formatRFC3339Nano(from), "2024-03-01T10:17:00Z");
  EXPECT_EQ(common::formatRFC3339Nano(to), "2024-03-01T10:18:00Z");
  EXPECT_EQ(from.utcOffsetSeconds, 3600);
  EXPECT_EQ(to.utcOffsetSeconds, 3600);

  // A step of zero or less has no boundaries to move to, so the instant comes back unchanged,
  // offset included.
  for (nanoseconds none : {nanoseconds(0), nanoseconds(-5min)}) {
    EXPECT_EQ(expandFrom(zoned, none), zoned);
    EXPECT_EQ(expandTo(zoned, none), zoned);
  }
}

// Rounding must go down for the start and up for the end, even where counts are negative. At -1500
// ms the time is 23:59:58.5, so the ends are :58 and :59; rounding toward zero would move the
// start forward and lose data.
TEST(ExpandTimeRange, WidensInstantsBeforeTheEpochAndBeforeYearOne) {
  const common::Instant beforeEpoch = common::instantFromUnixMillis(-1500);
  EXPECT_EQ(common::formatRFC3339Nano(expandFrom(beforeEpoch, 1s)), "1969-12-31T23:59:58Z");
  EXPECT_EQ(common::formatRFC3339Nano(expandTo(beforeEpoch, 1s)), "1969-12-31T23:59:59Z");
  const common::Instant beforeYearOne = common::instantFromUnixMillis(-62135596801000 + 250);  // 0000-12-31T23:59:59.25
  EXPECT_EQ(common::formatRFC3339Nano(expandFrom(beforeYearOne, 1h)), "0000-12-31T23:00:00Z");
  EXPECT_EQ(common::formatRFC3339Nano(expandTo(beforeYearOne, 1h)), "0001-01-01T00:00:00Z");
  // The far ends of Grafana's millisecond range widen without overflow.
  const common::Instant last = common::instantFromUnixMillis(std::numeric_limits<int64_t>::max());
  // These dates lie far outside the roughly 292 years either side of 1970 that a 64-bit nanosecond
  // count can hold, so the widening cannot go through a single such count.
  EXPECT_EQ(common::formatRFC3339Nano(expandTo(last, 1h)), "292278994-08-17T08:00:00Z");
  const common::Instant first = common::instantFromUnixMillis(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(common::formatRFC3339Nano(expandFrom(first, 24h)), "-292275055-05-16T00:00:00Z");
}

}  // namespace
}  // namespace plugin
