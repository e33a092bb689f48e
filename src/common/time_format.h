#pragma once
// Instants with nanosecond precision and the zone they are shown in, and their RFC 3339 text.
//   common::Instant t = common::instantFromUnixMillis(1709288130250);
//   common::formatRFC3339Nano(t);   // "2024-03-01T10:15:30.25Z"
// Plain values and pure functions; safe from any thread.

#include <cstdint>
#include <string>

namespace common {

// A moment as whole seconds and nanoseconds since 1970-01-01T00:00:00Z, so that every int64 count
// of milliseconds has an exact instant (int64 nanoseconds would cover only ±292 years).
struct Instant {
  int64_t seconds = 0;           // since the Unix epoch, floor: instants before 1970 are negative
  int32_t nanos = 0;             // 0 to 999,999,999
  int32_t utcOffsetSeconds = 0;  // the time zone it carries; does not move the moment

  friend bool operator==(const Instant&, const Instant&) = default;
};

// From and To of a query, as Grafana sends them.
struct TimeRange {
  Instant From;
  Instant To;

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// The instant `ms` milliseconds after the Unix epoch (negative: before it), in the given zone.
Instant instantFromUnixMillis(int64_t ms, int32_t utcOffsetSeconds = 0);
// The UTC instant `ns` nanoseconds after the Unix epoch (negative: before it).
Instant instantFromUnixNanos(int64_t ns);

// Converts to UTC and writes YYYY-MM-DDTHH:MM:SS, then "." and up to nine fraction digits with
// trailing zeros removed (nothing when the fraction is zero), then "Z". Years outside 0..9999 are
// written with a minus sign or more digits.
std::string formatRFC3339Nano(const Instant& t);

// `t` moved by `ns` nanoseconds (either way), same zone; saturates at the representable ends.
Instant addNanoseconds(const Instant& t, int64_t ns);

// The nanoseconds from 0001-01-01T00:00:00Z to `t`, modulo `step` (> 0), in [0, step): the
// distance back to the latest multiple of `step` counted from year 1.
int64_t remainderSinceYearOne(const Instant& t, int64_t step);

}  // namespace common
