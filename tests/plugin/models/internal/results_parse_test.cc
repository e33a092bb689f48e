#include "plugin/models/internal/results_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "generator/results_body_generator.h"
#include "plugin/models/result.h"

namespace plugin::internal {
namespace {

constexpr size_t npos = std::string_view::npos;

// Everything decoded from a body, or its error, as one text to compare.
std::string outcome(std::string body, size_t partsMinBodyBytes) {
  auto r = detail::TableFromJSON(std::move(body), partsMinBodyBytes);
  if (!r) return "error: " + r.error().text();
  std::string out = "offset " + std::to_string(r->Offset) + " total " + std::to_string(r->TotalCount) + "\n";
  if (!r->Result) return out + "no result";
  for (const ResultColumnMeta& m : r->Result->Meta) out += m.Name + ":" + m.Type + " ";
  out += "\nrows " + std::to_string(r->Result->Rows) + " elapsed " + std::to_string(r->Result->Statistics.Elapsed) + "\n";
  for (const Row& row : r->Result->Data) {
    out += '[';
    for (const CellValue cell : row) {
      appendCellJson(out, cell);
      out += ',';
    }
    out += "]\n";
  }
  return out;
}

// A results body of `rows` copies of `row`, with `special` in place of the row at `at`.
std::string bodyOf(std::string_view row, size_t rows, size_t at = SIZE_MAX, std::string_view special = {},
                   std::string_view after = {}) {
  std::string body = R"({"result":{"meta":[{"name":"a","type":"String"}],"data":[)";
  for (size_t i = 0; i < rows; ++i) {
    if (i) body += ",\n";
    body += i == at ? special : row;
  }
  body += R"(],"rows":)" + std::to_string(rows) + R"(,"statistics":{"elapsed":0.5}},"offset":1)";
  body += after;
  body += R"(,"total_count":9})";
  return body;
}

TEST(ResultsParts, SplitsAGeneratedBodyAndLeavesItsTextAsItWas) {
  const std::string original = detail::generateResultsBody({.rows = 3000, .seed = 5});
  std::string body = original;
  auto parts = parseResultsInParts(body, 0);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(body, original);
  size_t leading = 0;
  for (simdjson::dom::array list : partsLeadingRows(**parts)) leading += list.size();
  EXPECT_GT(leading, 1000u);
  EXPECT_LT(leading, 2000u);
  // Smaller than asked: left whole.
  EXPECT_FALSE(parseResultsInParts(body, body.size() + 1).has_value());
}

// The parts are taken only where they give what the whole body gives: the same record, or the
// same error with the same place in it.
TEST(ResultsParts, DecodeExactlyAsTheWholeBody) {
  const std::string row = R"(["x],[y", [1],[2], {"k":"],["}, "tab\tand \"quote\" \\", 7])";
  std::string deep = "[\"d\",";
  for (int i = 0; i < 1020; ++i) deep += '[';
  for (int i = 0; i < 1020; ++i) deep += ']';
  std::string deeper = deep;
  deeper.insert(5, "[");
  deeper.insert(deeper.size() - 1, "]");
  deep += ']';
  deeper += ']';
  struct Case {
    const char* name;
    std::string body;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"generated", detail::generateResultsBody({.rows = 2000, .seed = 9}), false},
      {"cells that look like row ends", bodyOf(row, 400), false},
      {"null rows and empty rows", bodyOf("null", 300, 150, "[]"), false},
      {"bad JSON in the first half", bodyOf(row, 400, 20, "[1,]"), true},
      {"bad JSON in the second half", bodyOf(row, 400, 380, R"(["unclosed)"), true},
      {"a row of the wrong kind in the first half", bodyOf(row, 400, 20, "5"), true},
      {"a row of the wrong kind in the second half", bodyOf(row, 400, 390, R"({"a":1})"), true},
      {"an integer beyond 64 bits in the first half", bodyOf(row, 400, 10, "[123456789012345678901234567890]"),
       false},
      {"a second data list, which is the one read", bodyOf(row, 400, SIZE_MAX, {}, R"(,"result":{"data":[[1]]})"),
       false},
      {"a second result spelt in capitals", bodyOf(row, 400, SIZE_MAX, {}, R"(,"RESULT":{"data":[["z"]]})"), false},
      {"nesting at the parser's limit", bodyOf(row, 400, 30, deep), false},
      {"nesting beyond the parser's limit", bodyOf(row, 400, 30, deeper), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = outcome(c.body, SIZE_MAX);
    EXPECT_EQ(outcome(c.body, 0), whole);
    EXPECT_EQ(whole.starts_with("error: "), c.fails) << whole.substr(0, 200);
  }
}

TEST(ResultsParts, FindTheRowsListOfResultDataOnly) {
  struct Case {
    std::string_view body;
    std::string_view before;  // the text before the list's "[", or empty for none
  };
  const Case cases[] = {
      {R"({"result":{"meta":[],"data":[[1]]}})", R"({"result":{"meta":[],"data":)"},
      {R"( { "x" : "\"data\":[" , "result" : { "data" : [[1]]}})", R"( { "x" : "\"data\":[" , "result" : { "data" : )"},
      {R"({"data":[[1]],"result":{"m":{"data":[2]},"data":[[3]]}})",
       R"({"data":[[1]],"result":{"m":{"data":[2]},"data":)"},
      {R"({"x":{"result":{"data":[[1]]}}})", ""},
      {R"({"result":{"d\u0061ta":[[1]]}})", ""},
      {R"([{"result":{"data":[[1]]}}])", ""},
      {R"({"result":{"data":null}})", ""},
      {R"({"result":{"data":"[[1]]"}})", ""},
      {R"({"result":{}})", ""},
  };
  for (const Case& c : cases) {
    const size_t at = findRowsList(c.body, c.body.size());
    EXPECT_EQ(at, c.before.empty() ? npos : c.before.size()) << c.body;
  }
  // Not within the limit.
  EXPECT_EQ(findRowsList(R"({"result":{"data":[[1]]}})", 10), npos);
}

TEST(ResultsParts, FindRowBoundariesByTheCellsOfTheRowAfter) {
  // Rows of two list cells: "],[" inside a row comes before a list of one cell, and is passed over.
  const std::string_view lists = R"([[[1],[2]] , [[3],[4]]])";
  EXPECT_EQ(findRowBoundary(lists, 1, lists.size(), 2), lists.find(" , ") + 1);
  // In a text, "],[" is mostly followed by something that does not read as a row.
  const std::string_view texts = R"([["a],[b",1],["c",2]])";
  EXPECT_EQ(findRowBoundary(texts, 1, texts.size(), 2), texts.find(R"(1],)") + 2);
  // The last row has no row after it; and the window ends the search.
  EXPECT_EQ(findRowBoundary(R"([[1],[2]])", 4, 100, 1), npos);
  EXPECT_EQ(findRowBoundary(R"([[1],[2]])", 0, 3, 1), npos);
}

}  // namespace
}  // namespace plugin::internal
