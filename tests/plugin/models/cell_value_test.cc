/*
 * Pins down how a cell parsed from JSON is read, iterated, written back as JSON and described in
 * error texts. The tests get their cells from cellOf, which takes JSON text, and the table-driven
 * ones compare the result with literal expectations under a SCOPED_TRACE that names the failing
 * row. Reading and iterating keep what the document holds, including repeated keys, while writing
 * settles on one value per key. Parse failures are checked through detail::parseCell, whose result
 * can be empty.
 */
#include "plugin/models/cell_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/models/internal/cell_document.h"
#include "plugin/models/parsed_cells.h"

namespace plugin {
namespace {

using testing::cellOf;

// Each row calls every accessor, not just the one fitting its kind, so a getter used on the wrong
// kind has to return false, 0, empty text or an empty container instead of failing.
TEST(CellValue, ReadsEveryKindAndGivesNeutralValuesForOtherKinds) {
  struct Case {
    const char* name;
    const char* json;
    CellKind kind;
    bool b;
    double number;
    std::string_view text;
    size_t size;  // elements or members
  };
  using std::string_view_literals::operator""sv;
  // 18446744073709551615 is 2^64-1, which a double cannot hold, so the expected number is its
  // neighbour 2^64, ending in 616. The NUL row needs the sv suffix: a plain literal would become a
  // string_view through its terminator and end after "a", hiding a lost tail.
  const Case kCases[] = {
      {"null", "null", CellKind::Null, false, 0, "", 0},
      {"true", "true", CellKind::Bool, true, 0, "", 0},
      {"false", "false", CellKind::Bool, false, 0, "", 0},
      {"integer", "42", CellKind::Number, false, 42, "", 0},
      {"negative fraction", "-2.5", CellKind::Number, false, -2.5, "", 0},
      {"unsigned 64-bit max rounds to a float", "18446744073709551615", CellKind::Number, false,
       18446744073709551616.0, "", 0},
      {"integer beyond 64 bits reads as a float", "123456789012345678901234567890", CellKind::Number, false,
       1.2345678901234568e29, "", 0},
      {"text with escapes and non-ASCII", R"("a\"b\\c\n Zoë \u00e9 \ud83d\ude00")", CellKind::String, false, 0,
       "a\"b\\c\n Zo\xC3\xAB \xC3\xA9 \xF0\x9F\x98\x80", 0},
      {"text holding NUL", R"("a\u0000b")", CellKind::String, false, 0, "a\0b"sv, 0},
      {"list", R"([1,"x",null])", CellKind::List, false, 0, "", 3},
      {"object", R"({"a":1,"b":[2]})", CellKind::Object, false, 0, "", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CellValue v = cellOf(c.json);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(v.isNull(), c.kind == CellKind::Null);
    EXPECT_EQ(v.asBool(), c.b);
    EXPECT_EQ(v.asNumber(), c.number);
    EXPECT_EQ(v.asString(), c.text);
    // One size column serves both containers, so the kind decides which getter must report it. For
    // the object row, size is 2 and asList() must still be empty.
    EXPECT_EQ(v.asList().size(), c.kind == CellKind::List ? c.size : 0);
    EXPECT_EQ(v.asObject().size(), c.kind == CellKind::Object ? c.size : 0);
  }
}

TEST(CellValue, DefaultsAreNullAndEmptyAndSafeToRead) {
  const CellValue v;
  EXPECT_EQ(v.kind(), CellKind::Null);
  EXPECT_TRUE(v.asList().empty());
  EXPECT_TRUE(v.asObject().empty());
  const CellList list;
  EXPECT_EQ(list.size(), 0u);
  EXPECT_TRUE(list.begin() == list.end());
  const CellObject object;
  EXPECT_EQ(object.size(), 0u);
  // appendCellJson must write a default cell as null, not as empty text, or a container holding
  // one would be invalid JSON.
  std::string json;
  appendCellJson(json, v);
  EXPECT_EQ(json, "null");
}

TEST(CellValue, IteratesListsAndObjectsInDocumentOrder) {
  const CellValue v = cellOf(R"({"z":[1,"two",[3]],"a":{"n":null},"z":false})");
  std::vector<std::string> keys;
  // Iteration gives "z" twice because members are visited as written; dropping repeated keys is
  // left to the JSON writing tested below.
  for (const CellMember m : v.asObject()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "z"}));

  // begin() is the first "z", the list. A lookup by key that let the last member win would give
  // false here, and asList() would then be empty.
  const CellList list = (*v.asObject().begin()).value.asList();
  std::vector<CellKind> kinds;
  for (const CellValue item : list) kinds.push_back(item.kind());
  EXPECT_EQ(kinds, (std::vector<CellKind>{CellKind::Number, CellKind::String, CellKind::List}));
  auto it = list.begin();
  it++;
  EXPECT_EQ((*it).asString(), "two");
}

TEST(CellValue, WritesCompactHtmlSafeJson) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  // For a repeated key both the last value and the last position count: {"a":1,"b":2,"a":3} loses
  // its first member, so "b" comes out ahead of "a". The large row repeats k0 after sixteen other
  // keys to hold the same rule for an object of 18 members.
  const Case kCases[] = {
      {"null", "null", "null"},
      {"integer", "100", "100"},
      {"1e21 in exponent form", "1e21", "1e+21"},
      {"small number in exponent form", "0.0000001", "1e-07"},
      {"html characters escaped", R"("a<b")", R"("a\u003cb")"},
      {"NUL kept as an escape", R"("a\u0000b")", R"("a\u0000b")"},
      {"list", "[ true , null ]", "[true,null]"},
      {"empty containers", R"({ "l" : [ ], "o" : { } })", R"({"l":[],"o":{}})"},
      {"repeated key keeps the last", R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {"repeated key in a large object keeps the last",
       R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k0":"last"})",
       R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k0":"last"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendCellJson(out, cellOf(c.json));
    EXPECT_EQ(out, c.want);
    // The same cell also goes through a JsonWriter inside an open array, which shows that both
    // ways of writing give identical text and that the writer can still close its array
    // afterwards.
    common::JsonWriter w;
    w.beginArray();
    writeCellJson(w, cellOf(c.json));
    w.endArray();
    EXPECT_EQ(w.str(), "[" + std::string(c.want) + "]");
  }
}

TEST(CellValue, NamesKindsAndPrintsPlainValuesForErrorTexts) {
  struct Case {
    const char* name;
    std::string json;
    const char* type;
    std::string text;
  };
  // Plain notation holds from 0.0001 up to 1e20, while 0.00001 and 1e21 switch to an exponent of
  // at least two digits. 2^64-1 prints the shortest digits that identify its double,
  // 18446744073709552, then zeros up to its magnitude. In the last row, 1023 x's and a two-byte é
  // make 1025 bytes; a cut at 1024 would split the é, so all of it goes before "..." is added.
  const Case kCases[] = {
      {"bool", "true", "bool", "true"},
      {"number with fraction", "4.2", "float64", "4.2"},
      {"integer", "100", "float64", "100"},
      {"1e21 in exponent form", "1e21", "float64", "1e+21"},
      {"0.0001 plain", "0.0001", "float64", "0.0001"},
      {"0.00001 in exponent form", "0.00001", "float64", "1e-05"},
      {"negative", "-2.7", "float64", "-2.7"},
      {"negative zero", "-0.0", "float64", "-0"},
      {"shortest digits padded with zeros", "18446744073709551615", "float64", "18446744073709552000"},
      {"1e20 in shortest digits", "1e20", "float64", "100000000000000000000"},
      {"small fraction", "0.000123", "float64", "0.000123"},
      {"negative exponent form", "-1.5e-7", "float64", "-1.5e-07"},
      {"text unchanged", R"("4.2 \"q\"\n")", "string", "4.2 \"q\"\n"},
      {"null", "null", "null", "null"},
      {"list as JSON", R"([1,"a"])", "list", R"([1,"a"])"},
      {"object as JSON", R"({"k":true})", "object", R"({"k":true})"},
      {"long text cut on a character boundary", "\"" + std::string(1023, 'x') + "é\"", "string",
       std::string(1023, 'x') + "..."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CellValue v = cellOf(c.json);
    EXPECT_EQ(cellTypeName(v), c.type);
    EXPECT_EQ(cellValueText(v), c.text);
  }
}

TEST(CellValue, ParseCellReportsInvalidJson) {
  // These are an empty text, an unclosed list, a number beyond the largest double (about 1.8e308)
  // and a member without its colon.
  for (const char* bad : {"", "[1,", "1e400", "{\"a\" 1}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(detail::parseCell(bad).has_value());
  }
}

}  // namespace
}  // namespace plugin
