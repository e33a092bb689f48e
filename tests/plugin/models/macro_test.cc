/*
 * Checks how Interpolate expands the $__time macros of a query for a fixed time range and
 * interval, along with the column quoting and the macro table that go with it. Expected texts are
 * assembled from shared constants: kFrom and kTo restate the two instants of kData in date form,
 * so both have to change together. Interpolate also takes a logger, and the tests pass one that
 * stores its lines in memory so that they can be read back.
 */
#include "plugin/models/macro.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace plugin {
namespace {

// From 2024-03-01T10:15:30.25Z to 2024-03-01T11:15:30Z, interval 30 s.
const MacroData kData{{common::instantFromUnixMillis(1709288130250), common::instantFromUnixMillis(1709291730000)},
                      30000};
// The quarter second prints as .25 without a trailing zero, and the whole second in kTo prints
// with no fraction, so the expected texts also fix how fractions are written.
const std::string kFrom = "datetime(2024-03-01T10:15:30.25Z)";
const std::string kTo = "datetime(2024-03-01T11:15:30Z)";
const std::string kFilter = "TimeGenerated >= " + kFrom + " and TimeGenerated <= " + kTo;

std::string filterOn(const std::string& column) { return column + " >= " + kFrom + " and " + column + " <= " + kTo; }

// The logger's callback holds the address of this object, so a Captured must stay where it was
// built; a copy would go on writing to the first one's lines.
struct Captured {
  std::vector<std::string> lines;
  sdk::Logger logger{[this](std::string_view l) { lines.emplace_back(l); }};
};

TEST(Interpolate, ExpandsEachMacroAsTheExamplesShow) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A macro name matches even when letters follow it: $__timeToday becomes the end time and "day".
  // An argument list is taken up only as a whole; in $__timeFilter(a+b) the plus sign prevents
  // that, so the default TimeGenerated filter appears and (a+b) stays behind it.
  const Case cases[] = {
      {"from", "$__timeFrom", kFrom},
      {"to", "$__timeTo", kTo},
      {"interval", "$__timeInterval", "30000ms"},
      {"filter without argument", "$__timeFilter", kFilter},
      {"filter with empty argument", "$__timeFilter()", kFilter},
      {"filter on a column", "$__timeFilter(StartTime)", filterOn("StartTime")},
      {"filter on a dotted column", "$__timeFilter(event.start)", filterOn("['event.start']")},
      {"filter on a bracketed column", "$__timeFilter(['event start'])", filterOn("['event start']")},
      {"other macros ignore the argument", "$__timeFrom(anything)", kFrom},
      {"in a query", "where Start > $__timeFrom and End < $__timeTo",
       "where Start > " + kFrom + " and End < " + kTo},
      {"names are case-sensitive", "$__TimeFrom $__timefrom $__timeframe", "$__TimeFrom $__timefrom $__timeframe"},
      {"letters after a name stay", "$__timeFromX $__timeToday", kFrom + "X " + kTo + "day"},
      {"argument with a character outside the set", "$__timeFilter(a+b)", kFilter + "(a+b)"},
      {"unclosed argument list", "$__timeFilter(abc", kFilter + "(abc"},
      {"nested parentheses", "$__timeFilter(f(x))", kFilter + "(f(x))"},
      {"blanks are not trimmed", "$__timeFilter( StartTime )", filterOn("[' StartTime ']")},
      {"line break inside the argument", "$__timeFilter(a\nb)", filterOn("a\nb")},
      {"dash", "$__timeFilter(event-time)", filterOn("['event-time']")},
      {"dot with quotes stays as written", "$__timeFilter('a.b')", filterOn("'a.b'")},
      {"every occurrence, independently", "$__timeFrom|$__timeFrom|$__timeFilter(x)|$__timeFilter",
       kFrom + "|" + kFrom + "|" + filterOn("x") + "|" + kFilter},
      {"no prefix dollar", "__timeFrom $_timeFrom", "__timeFrom $_timeFrom"},
      {"replacement is not rescanned", "$$__timeFrom", "$" + kFrom},
      {"no macros", "T | take 10", "T | take 10"},
      {"empty", "", ""},
  };
  Captured log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Interpolate(kData, c.in, log.logger);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(Interpolate, WritesIntervalZeroAsOneSecond) {
  Captured log;
  MacroData data = kData;
  data.intervalMS = 0;
  EXPECT_EQ(*Interpolate(data, "bin(T, $__timeInterval)", log.logger), "bin(T, 1000ms)");
  data.intervalMS = -5;
  EXPECT_EQ(*Interpolate(data, "$__timeInterval", log.logger), "-5ms");
}

TEST(Interpolate, PrintsInstantsInUtcWhateverTheirZone) {
  Captured log;
  MacroData data = kData;
  // An offset changes how an instant is shown, not which instant it is, so the expected texts stay
  // those of kData.
  data.TimeRange.From.utcOffsetSeconds = -5 * 3600;
  data.TimeRange.To.utcOffsetSeconds = 9 * 3600;
  EXPECT_EQ(*Interpolate(data, "$__timeFrom $__timeTo", log.logger), kFrom + " " + kTo);
}

TEST(Interpolate, LogsEachFilterResultAtDebugLevel) {
  Captured log;
  ASSERT_TRUE(Interpolate(kData, "$__timeFilter(x) $__timeFrom $__timeFilter", log.logger).has_value());
  // Three macros but two lines: $__timeFrom logs nothing, while the filter logs with and without
  // an argument.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find(R"("@level":"debug","@message":"Time String")"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find(R"("value":"x \u003e= datetime(2024-03-01T10:15:30.25Z) and x \u003c= )"),
            std::string::npos)
      << log.lines[0];
}

TEST(QuoteForSpacesDotsDashes, QuotesOnlyBareNamesWithSpacesDotsOrDashes) {
  struct Case {
    std::string_view in, want;
  };
  // A quote or bracket in the name keeps it as written, even the lone bracket in a[b c, and a tab
  // does not count as a space.
  const Case cases[] = {
      {"StartTime", "StartTime"},     {"a b", "['a b']"},        {"a.b", "['a.b']"},
      {"a-b", "['a-b']"},             {"['a b']", "['a b']"},    {"\"a.b\"", "\"a.b\""},
      {"a[b c", "a[b c"},             {"", ""},                  {"a\tb", "a\tb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteForSpacesDotsDashes(c.in), c.want);
  }
}

TEST(MacroTable, HoldsTheFourMacrosAndThePatternCompiles) {
  ASSERT_TRUE(prepareMacros().has_value());
  EXPECT_EQ(macroTable().size(), 4u);
  for (const char* name : {"$__timeFrom", "$__timeTo", "$__timeFilter", "$__timeInterval"})
    EXPECT_TRUE(macroTable().contains(name)) << name;
  EXPECT_TRUE(containsMacro("x $__timeInterval y"));
  EXPECT_FALSE(containsMacro("$__interval"));
}

TEST(Interpolate, GivesTheSameTextFromManyThreadsAtOnce) {
  Captured log;
  const std::string query = "T | where $__timeFilter(a.b) | summarize count() by bin(TimeGenerated, $__timeInterval)";
  const std::string want = *Interpolate(kData, query, log.logger);
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start, so no two threads write the same
  // element.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (*Interpolate(kData, query, log.logger) != want) ++mismatches[t];
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace plugin
