/*
 * Decodes the same results bodies whole and in parts and requires the two outcomes to match.
 * outcome flattens a decoded record, or its error, into one text, so a single string comparison
 * covers the offset, total, columns, figures and cells. bodyOf builds bodies with one odd row at a
 * chosen place or extra text after the result, and the test changes nothing between its two
 * decodes but the minimum size for going in parts.
 */
#include "plugin/models/internal/results_body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "generator/results_body_generator.h"
#include "plugin/models/result.h"
#include "support/optional_text.h"

namespace plugin::internal {
namespace {

// Everything decoded from a body, or its error, as one text to compare.
std::string outcome(std::string body, size_t partsMinBodyBytes) {
  auto r = detail::TableFromJSON(std::move(body), partsMinBodyBytes);
  if (!r) return "error: " + r.error().text();
  std::string out = "offset " + std::to_string(r->Offset) + " total " + test::optionalText(r->TotalCount) + "\n";
  if (!r->Result) return out + "no result";
  for (const ResultColumnMeta& m : r->Result->Meta) out += m.Name + ":" + m.Type + " ";
  out += "\nrows " + test::optionalText(r->Result->Rows) + " elapsed " + test::optionalText(r->Result->Statistics.Elapsed) + "\n";
  for (const Row& row : r->Result->Data) {
    out += '[';
    for (const CellValue cell : row) {
      // Cells are compared as JSON, so a number and a text with the same digits stay different in
      // the outcome.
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
    // The default `at` of SIZE_MAX matches no row, so all rows are then copies of `row`.
    body += i == at ? special : row;
  }
  body += R"(],"rows":)" + std::to_string(rows) + R"(,"statistics":{"elapsed":0.5}},"offset":1)";
  // `after` lands at the top level, behind the first "result", so a case can repeat that key once
  // the rows have gone by.
  body += after;
  body += R"(,"total_count":9})";
  return body;
}

// The seam's contract: the parts are taken only where they give what the whole body gives, the
// same record or the same error with the same place in it.
TEST(ParseResultsBody, InPartsGivesExactlyWhatTheWholeBodyGives) {
  // Here "],[" stands inside a text, between two list cells and inside an object's value, three
  // places where a row does not end.
  const std::string row = R"(["x],[y", [1],[2], {"k":"],["}, "tab\tand \"quote\" \\", 7])";
  std::string deep = "[\"d\",";
  // The row's own bracket and these 1020 make 1021 levels; the data list, the result and the root
  // object around them bring it to 1024. `deeper` has one more pair, 1025 in all.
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
    // Equal outcomes could also be two equal errors, so the case states whether the whole body
    // should fail.
    EXPECT_EQ(whole.starts_with("error: "), c.fails) << whole.substr(0, 200);
  }
}

}  // namespace
}  // namespace plugin::internal
