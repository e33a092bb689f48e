/*
 * Compares JSON output with exact expected text. Two table-driven tests pass single numbers and
 * strings to the free append functions, with a fresh output string for each case. The last test
 * drives one JsonWriter through a nested document, naming each object member before its value and
 * closing each container before the text is read.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace common {
namespace {

TEST(JsonWriter, WritesNumbersInShortestFormWithTheExponentSwitch) {
  struct Case { const char* name; double in; const char* want; };
  // Above 2^53 not every integer has its own double, so the shortest digits that read back as the
  // same double are filled up with zeros: 2^64 is 18446744073709551616 but prints as
  // 18446744073709552000.
  const Case kCases[] = {
      {"zero", 0.0, "0"},
      {"integer", 100.0, "100"},
      {"fraction", 1.5, "1.5"},
      {"negative", -2.25, "-2.25"},
      {"1e20 written out", 1e20, "100000000000000000000"},
      {"1e21 switches to exponent", 1e21, "1e+21"},
      {"below 1e-6 switches to exponent", 0.0000001, "1e-07"},
      {"1e-6 stays plain", 0.000001, "0.000001"},
      {"large exponent", 1.5e300, "1.5e+300"},
      {"2^53 exactly", 9007199254740992.0, "9007199254740992"},
      {"above 2^53: shortest digits, then zeros", 18446744073709551616.0, "18446744073709552000"},
      {"negative above 2^53", -18446744073709551616.0, "-18446744073709552000"},
      {"just below 1e21", 123456789012345678901.0, "123456789012345680000"},
      {"shortest round trip", 0.1, "0.1"},
      {"not finite", std::numeric_limits<double>::infinity(), "null"},
      {"nan", std::nan(""), "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, EscapesStringsHtmlSafely) {
  struct Case { const char* name; std::string in; const char* want; };
  const Case kCases[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {"non-ascii kept", "Grüße ✓", "\"Grüße ✓\""},
      {"line separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"invalid utf-8", "a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"surrogate encoded", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, NestsContainersCompactly) {
  JsonWriter w;
  w.beginObject();
  w.key("list");
  w.beginArray();
  w.boolean(true);
  w.null();
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("n");
  // -(2^53 + 1) has no exact double, so this value survives only if integers are written without
  // passing through one.
  w.integer(-9007199254740993);
  w.key("raw");
  w.raw(R"({"x":1})");
  w.endObject();
  EXPECT_EQ(w.str(), R"({"list":[true,null,{},[]],"n":-9007199254740993,"raw":{"x":1}})");
}

}  // namespace
}  // namespace common
