/*
 * Pins parseDuration to exact nanosecond counts for accepted texts and to exact messages for
 * refused ones. Each test walks a table, and SCOPED_TRACE adds the case's name to a failure. The
 * two tables meet at the limits of a signed 64-bit count: INT64_MAX and INT64_MIN must be read,
 * and one step past either must be refused.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace common {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// An accepted text is an optional sign followed by number and unit pairs that are added up, in
// whatever order the units come. The sign covers the whole sum, so "-2m3.4s" is -123.4 s. A bare
// zero is the one number that needs no unit.
TEST(ParseDuration, ReadsSignsFractionsAndEveryUnit) {
  struct Case {
    const char* name;
    std::string_view in;
    nanoseconds want;
  };
  // Some rows guard the arithmetic. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // whole numbers need integer arithmetic. The long fraction 0.3333333333333333333h is a hair
  // under 1,200,000,000,000 ns, yet 20 minutes are expected, so exact truncation would come out
  // one nanosecond short.
  const Case cases[] = {
      {"lone zero", "0", 0ns},
      {"signed zero", "-0", 0ns},
      {"plus zero", "+0", 0ns},
      {"zero with unit", "0s", 0ns},
      {"seconds", "30s", 30s},
      {"minutes and seconds", "1m30s", 90s},
      {"fraction of an hour", "1.5h", 90min},
      {"milliseconds", "250ms", 250ms},
      {"negative", "-5s", -5s},
      {"plus sign", "+5s", 5s},
      {"point without fraction digits", "5.s", 5s},
      {"fraction without whole digits", ".5s", 500ms},
      {"trailing fraction zeros", "1.0040s", 1004ms},
      {"nanoseconds", "10ns", 10ns},
      {"us", "11us", 11us},
      {"micro sign", "12\xC2\xB5s", 12us},
      {"greek mu", "12\xCE\xBCs", 12us},
      {"units in any order", "10.5s4m", 4min + 10500ms},
      {"all units", "1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"negative compound", "-2m3.4s", -(2min + 3400ms)},
      {"fraction below a nanosecond is dropped", "1.9ns", 1ns},
      {"long fraction", "0.3333333333333333333h", 20min},
      {"fraction precise to the nanosecond", "0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"more fraction digits than 63 bits hold", "0.100000000000000000000h", 6min},
      {"above 2^53", "9007199254740993ns", nanoseconds{9007199254740993}},
      {"largest", "9223372036854775807ns", nanoseconds{INT64_MAX}},
      {"largest in parts", "9223372036s854ms775us807ns", nanoseconds{INT64_MAX}},
      {"largest as a fraction", "9223372036854775.807us", nanoseconds{INT64_MAX}},
      {"smallest", "-9223372036854775808ns", nanoseconds{INT64_MIN}},
      {"smallest in hours", "-2562047h47m16.854775808s", nanoseconds{INT64_MIN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parseDuration(c.in);
    // Stops the test before an absent value is dereferenced and prints the parser's message.
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->count(), c.want.count());
  }
}

// The messages tell three failures apart: a text that is malformed or out of range, a number with
// no unit, and an unknown unit. The unknown unit is quoted with everything that was read as part
// of it, so "5 s" reports " s" including the blank.
TEST(ParseDuration, RefusesBadTextsWithTheirExactMessages) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // 9223372036854775808ns is 2^63: refused here, but accepted above with a minus sign. Two of them
  // add up to 2^64, which wraps to 0 in unsigned 64-bit arithmetic, so a check made only on the
  // final sum would miss it. In the raw strings \xc3 stands for four visible characters; the DEL
  // row uses an ordinary literal because it expects the byte itself.
  const Case cases[] = {
      {"empty", "", R"(time: invalid duration "")"},
      {"sign alone", "-", R"(time: invalid duration "-")"},
      {"unit alone", "s", R"(time: invalid duration "s")"},
      {"point alone", ".", R"(time: invalid duration ".")"},
      {"sign and point", "-.", R"(time: invalid duration "-.")"},
      {"point and unit", ".s", R"(time: invalid duration ".s")"},
      {"blanks", "  ", R"(time: invalid duration "  ")"},
      {"leading blank", " 5s", R"(time: invalid duration " 5s")"},
      {"number without unit", "10", R"(time: missing unit in duration "10")"},
      {"unit missing at the end", "1h30", R"(time: missing unit in duration "1h30")"},
      {"zero with fraction", "0.0", R"(time: missing unit in duration "0.0")"},
      {"days", "5d", R"(time: unknown unit "d" in duration "5d")"},
      {"blank before unit", "5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"upper-case unit", "5S", R"(time: unknown unit "S" in duration "5S")"},
      {"non-ASCII is escaped", "1\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"quote and backslash", "1\"\\", R"(time: unknown unit "\"\\" in duration "1\"\\")"},
      {"invalid UTF-8", "\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"control character", "1s\n", R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
      {"DEL stays as it is, as in Go", "1s\x7f", "time: unknown unit \"s\x7f\" in duration \"1s\x7f\""},
      {"one past the largest", "9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"past the largest by fraction", "9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"one below the smallest", "-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"too many hours", "3000000h", R"(time: invalid duration "3000000h")"},
      {"too many digits", "99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"sum beyond range", "9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"positive 2^63 in hours", "2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << d->count();
    EXPECT_EQ(d.error().text(), c.want);
  }
}

}  // namespace
}  // namespace common
