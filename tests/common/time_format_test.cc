/*
 * Pins down the time arithmetic at its edges: printing instants as UTC text, adding nanoseconds,
 * and finding how far an instant lies past a multiple of a step counted from year one. An Instant
 * holds whole seconds, nanoseconds that count upward from them, and a zone offset in seconds.
 * Times before the epoch or before year one therefore round down, and many cases sit just below
 * such a boundary.
 */
#include "common/time_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace common {
namespace {

constexpr int64_t kMar1At101530_25 = 1709288130250;  // 2024-03-01T10:15:30.25Z in Unix milliseconds

TEST(FormatRFC3339Nano, WritesUtcWithOnlyTheSignificantFractionDigits) {
  struct Case {
    const char* name;
    Instant in;
    std::string_view want;
  };
  // One millisecond before the epoch is second -1 plus 999'000'000 ns, hence 23:59:59.999.
  // Trailing zeros of the fraction are dropped, and the point with them when nothing is left.
  // Years have at least four digits, after the sign if negative.
  const Case cases[] = {
      {"quarter past", instantFromUnixMillis(kMar1At101530_25), "2024-03-01T10:15:30.25Z"},
      {"whole second", instantFromUnixMillis(1709291730000), "2024-03-01T11:15:30Z"},
      {"tenth", instantFromUnixMillis(1709291730100), "2024-03-01T11:15:30.1Z"},
      {"one nanosecond", Instant{1709291730, 1, 0}, "2024-03-01T11:15:30.000000001Z"},
      {"all nine digits", Instant{1709291730, 123456789, 0}, "2024-03-01T11:15:30.123456789Z"},
      {"nanoseconds", instantFromUnixNanos(1709291730'123456789), "2024-03-01T11:15:30.123456789Z"},
      {"one nanosecond before the epoch", instantFromUnixNanos(-1), "1969-12-31T23:59:59.999999999Z"},
      {"another zone prints as UTC", instantFromUnixMillis(kMar1At101530_25, 5 * 3600 + 1800), "2024-03-01T10:15:30.25Z"},
      {"epoch", instantFromUnixMillis(0), "1970-01-01T00:00:00Z"},
      {"just before the epoch", instantFromUnixMillis(-1), "1969-12-31T23:59:59.999Z"},
      {"1.5 s before the epoch", instantFromUnixMillis(-1500), "1969-12-31T23:59:58.5Z"},
      {"leap day", instantFromUnixMillis(951782400000), "2000-02-29T00:00:00Z"},
      {"year one", instantFromUnixMillis(-62135596800000), "0001-01-01T00:00:00Z"},
      {"year zero", instantFromUnixMillis(-62135596800001), "0000-12-31T23:59:59.999Z"},
      {"year minus one", Instant{-62198755200, 0, 0}, "-0001-01-01T00:00:00Z"},
      {"five-digit year", Instant{253402300800, 0, 0}, "10000-01-01T00:00:00Z"},
      {"largest milliseconds", instantFromUnixMillis(std::numeric_limits<int64_t>::max()),
       "292278994-08-17T07:12:55.807Z"},
      {"smallest milliseconds", instantFromUnixMillis(std::numeric_limits<int64_t>::min()),
       "-292275055-05-16T16:47:04.192Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatRFC3339Nano(c.in), c.want);
  }
}

TEST(AddNanoseconds, CarriesAcrossSecondsBothWaysAndKeepsTheZone) {
  const Instant t{100, 900'000'000, 3600};
  EXPECT_EQ(addNanoseconds(t, 200'000'000), (Instant{101, 100'000'000, 3600}));
  // 900 ms - 950 ms is -50 ms, so one second is borrowed: 99 s and 950 ms.
  EXPECT_EQ(addNanoseconds(t, -950'000'000), (Instant{99, 950'000'000, 3600}));
  EXPECT_EQ(addNanoseconds(t, -3'000'000'001), (Instant{97, 899'999'999, 3600}));
  // The smallest int64_t has no positive counterpart, so the amount cannot simply be negated to
  // subtract it.
  EXPECT_EQ(addNanoseconds(t, std::numeric_limits<int64_t>::min()), (Instant{-9223371936, 45'224'192, 3600}));
  const Instant end{std::numeric_limits<int64_t>::max(), 0, 0};
  // Past the last second the result stays at the latest instant that fits instead of wrapping
  // round.
  EXPECT_EQ(addNanoseconds(end, 2'000'000'000), (Instant{std::numeric_limits<int64_t>::max(), 999'999'999, 0}));
}

TEST(RemainderSinceYearOne, CountsStepsFromYearOneNotFromTheUnixEpoch) {
  constexpr int64_t kMinute = 60'000'000'000;
  // 2024-03-01T10:17:45.5Z: 45.5 s past the 7-minute boundary at 10:17:00 counted from year one
  // (counted from 1970 the boundary would be 10:11:00).
  const Instant t = instantFromUnixMillis(1709288265500);
  EXPECT_EQ(remainderSinceYearOne(t, 7 * kMinute), 45'500'000'000);
  // The 5-minute boundary is 10:15:00, so 2 min 45.5 s remain.
  EXPECT_EQ(remainderSinceYearOne(t, 5 * kMinute), 2 * kMinute + 45'500'000'000);
  EXPECT_EQ(remainderSinceYearOne(t, 1), 0);
  // One second before year one: the remainder is still taken upward from the boundary below.
  EXPECT_EQ(remainderSinceYearOne(instantFromUnixMillis(-62135596801000), kMinute), 59'000'000'000);
  EXPECT_EQ(remainderSinceYearOne(instantFromUnixMillis(-62135596800000), kMinute), 0);
}

#ifdef __SIZEOF_INT128__
// `__extension__` keeps pedantic builds from warning about the non-standard type.
__extension__ typedef __int128 Wide;

TEST(RemainderSinceYearOne, AgreesWithWideArithmeticForAwkwardSteps) {
  const int64_t steps[] = {7, 999'999'937, 1'000'000'007, 420'000'000'000, std::numeric_limits<int64_t>::max()};
  // Seconds near 9e15 make about 9e24 ns, far beyond int64_t, so the expected value needs 128
  // bits.
  const Instant instants[] = {instantFromUnixMillis(1709288265500), Instant{-9'000'000'000'000'000, 123, 0},
                              Instant{9'000'000'000'000'000, 999'999'999, 0}, instantFromUnixMillis(-62135596801001)};
  for (int64_t step : steps)
    for (const Instant& t : instants) {
      SCOPED_TRACE(testing::Message() << step << " " << t.seconds);
      const Wide k = (static_cast<Wide>(t.seconds) + 62135596800) * 1'000'000'000 + t.nanos;
      Wide want = k % step;
      // `%` rounds toward zero and leaves a negative remainder before year one. For the last
      // instant, 1.001 s before it, and step 1'000'000'007 that is -999'993, which becomes
      // 999'000'014.
      if (want < 0) want += step;
      EXPECT_EQ(remainderSinceYearOne(t, step), static_cast<int64_t>(want));
    }
}
#endif

}  // namespace
}  // namespace common
