/*
 * Does calendar and remainder arithmetic on instants held as floored seconds plus nanoseconds that
 * are never negative. Counts of milliseconds or nanoseconds are split by floor division, and
 * formatting splits the seconds again into days and time of day before turning the days into a
 * date. Nothing here forms the total nanoseconds of an instant, as that may not fit in 64 bits.
 */
#include "common/time_format.h"

#include <limits>

namespace common {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z in the proleptic Gregorian calendar.
constexpr int64_t kYearOneToUnix = 62'135'596'800;

// Rounds down where C++ division rounds toward zero: -1 ms becomes second -1 with a remainder of
// 999 ms, not second 0 with -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days), exact over
// the whole int64 range that seconds / 86400 can give.
Civil civilFromDays(int64_t z) {
  // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0 becomes
  // 719468: era 4, year 369 of the era, day 306 of that year, which is January 1.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end a year that began in March, so they belong to the next calendar year:
  // 369 + 1600 + 1 = 1970.
  return {yoe + era * 400 + (month <= 2), month, day};
}

void appendPadded(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// (a * b) mod m for a, b < m < 2^63, without a 128-bit type (32-bit targets have none).
uint64_t mulMod(uint64_t a, uint64_t b, uint64_t m) {
  uint64_t result = 0;
  for (int bit = 63; bit >= 0; --bit) {
    result = (result * 2) % m;  // result < m < 2^63, so doubling cannot wrap
    // Adds `a` for each set bit of `b`, highest first: for b = 5 the result goes a, 2a, 5a. Both
    // terms are below m, so the sum stays under 2^64.
    if ((b >> bit) & 1) result = (result + a) % m;
  }
  return result;
}

}  // namespace

Instant instantFromUnixMillis(int64_t ms, int32_t utcOffsetSeconds) {
  return Instant{floorDiv(ms, 1000), static_cast<int32_t>(floorMod(ms, 1000) * 1'000'000), utcOffsetSeconds};
}

Instant instantFromUnixNanos(int64_t ns) {
  return Instant{floorDiv(ns, kNanosPerSecond), static_cast<int32_t>(floorMod(ns, kNanosPerSecond)), 0};
}

std::string formatRFC3339Nano(const Instant& t) {
  const int64_t days = floorDiv(t.seconds, 86400);
  const int64_t secondOfDay = t.seconds - days * 86400;
  const Civil c = civilFromDays(days);
  std::string out;
  out.reserve(32);
  if (c.year < 0) out += '-';
  appendPadded(out, c.year < 0 ? 0 - static_cast<uint64_t>(c.year) : static_cast<uint64_t>(c.year), 4);
  out += '-';
  appendPadded(out, static_cast<uint64_t>(c.month), 2);
  out += '-';
  appendPadded(out, static_cast<uint64_t>(c.day), 2);
  out += 'T';
  appendPadded(out, static_cast<uint64_t>(secondOfDay / 3600), 2);
  out += ':';
  appendPadded(out, static_cast<uint64_t>(secondOfDay / 60 % 60), 2);
  out += ':';
  appendPadded(out, static_cast<uint64_t>(secondOfDay % 60), 2);
  if (t.nanos != 0) {
    out += '.';
    int32_t fraction = t.nanos;
    int digits = 9;
    // Ends because the fraction is not zero. `digits` keeps the leading zeros: 50,000,000 becomes
    // 5 with two digits, written ".05".
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    appendPadded(out, static_cast<uint64_t>(fraction), digits);
  }
  out += 'Z';
  return out;
}

Instant addNanoseconds(const Instant& t, int64_t ns) {
  int64_t seconds = 0;
  const int64_t nanos = t.nanos + floorMod(ns, kNanosPerSecond);  // [0, 2e9)
  Instant r = t;
  // The second operand is the whole-second shift with the carry from the nanoseconds: -1 ns on 5
  // ns gives -1 + 1 = 0 seconds and 4 ns. It never has the opposite sign to `ns`, so the sign of
  // `ns` tells which end was passed.
  if (__builtin_add_overflow(t.seconds, floorDiv(ns, kNanosPerSecond) + nanos / kNanosPerSecond, &seconds)) {
    const bool forward = ns > 0;
    r.seconds = forward ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    r.nanos = forward ? static_cast<int32_t>(kNanosPerSecond - 1) : 0;
    return r;
  }
  r.seconds = seconds;
  r.nanos = static_cast<int32_t>(nanos % kNanosPerSecond);
  return r;
}

int64_t remainderSinceYearOne(const Instant& t, int64_t step) {
  const auto m = static_cast<uint64_t>(step);
  // Seconds since year one, modulo the step, without forming the sum (it may not fit).
  const uint64_t seconds = (static_cast<uint64_t>(floorMod(t.seconds, step)) +
                            static_cast<uint64_t>(kYearOneToUnix % step)) % m;
  // Takes 1e9 modulo m first, because mulMod needs both factors below m, and a step may be shorter
  // than a second.
  const uint64_t wholeSeconds = mulMod(seconds, static_cast<uint64_t>(kNanosPerSecond) % m, m);
  return static_cast<int64_t>((wholeSeconds + static_cast<uint64_t>(t.nanos) % m) % m);
}

}  // namespace common
