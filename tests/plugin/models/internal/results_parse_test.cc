#include "plugin/models/internal/results_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "generator/results_body_generator.h"

namespace plugin::internal {
namespace {

constexpr size_t npos = std::string_view::npos;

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
