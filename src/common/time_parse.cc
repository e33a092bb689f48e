/*
 * Parses an RFC 3339 timestamp from left to right: fixed-position date and time, optional
 * fraction, then a mandatory zone that must end the text. The first check that fails returns an
 * error quoting the whole input. The local time is turned into UTC seconds only after everything
 * has passed, and the offset is kept beside it.
 */
#include "common/time_parse.h"

#include <chrono>

#include "common/go_quote.h"

namespace common {
namespace {

// Reads exactly `n` digits at `pos`; -1 when any is missing.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Result<Instant> parseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view reason) {
    std::string msg = "parsing time ";
    msg += goQuote(text);
    msg += " as RFC 3339: ";
    msg += reason;
    return fail(std::move(msg));
  };
  const int year = digits(text, 0, 4);
  // The length is tested before any separator is indexed; the order of these conditions matters.
  if (year < 0 || text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return bad("expected YYYY-MM-DDTHH:MM:SS");
  }
  const int month = digits(text, 5, 2), day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // Missing digits arrive as -1 and are reported as out of range too, as with the other parts.
  if (month < 1 || month > 12) return bad("month out of range");
  using namespace std::chrono;
  // A day of -1 is replaced by 0 before the unsigned cast; ok() then rejects dates such as 30
  // February.
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day < 0 ? 0 : day)}};
  if (day < 1 || !ymd.ok()) return bad("day out of range");
  if (hour < 0 || hour > 23) return bad("hour out of range");
  if (minute < 0 || minute > 59) return bad("minute out of range");
  if (second < 0 || second > 59) return bad("second out of range");

  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is truncated, not
      // rounded.
      if (n < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad("missing fraction digits");
    // Scales to nanoseconds: ".25" reads as 25 and is multiplied by ten seven times, giving
    // 250,000,000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }

  int32_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= text.size() || text[pos + 3] != ':') return bad("bad zone offset");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone (Z or +hh:mm)");
  }
  if (pos != text.size()) return bad("extra text after the zone");

  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  Instant t;
  // Subtracting the offset gives UTC: 12:00+02:00 has offset 7200 and becomes 10:00.
  t.seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.utcOffsetSeconds = offset;
  return t;
}

}  // namespace common
