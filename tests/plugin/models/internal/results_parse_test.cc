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
  // Parts of the size asked for, and larger than the body: an eighth of the rows then.
  for (const size_t partBytes : {size_t{20'000}, kPartBytes}) {
    SCOPED_TRACE(partBytes);
    std::string body = original;
    auto parts = parseResultsInParts(body, 0, partBytes);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(body, original);
    size_t leading = 0;
    for (const simdjson::dom::document& part : partsLeadingRows(**parts)) leading += part.root().get_array().size();
    simdjson::dom::array rootRows;
    ASSERT_EQ(partsRoot(**parts)["result"]["data"].get(rootRows), simdjson::SUCCESS);
    EXPECT_EQ(leading + rootRows.size(), 3000u);
    EXPECT_GE((*parts)->parts.size(), std::min<size_t>(8, body.size() / partBytes));
    EXPECT_GT(rootRows.size(), 0u);
  }
  // Smaller than asked: left whole.
  std::string body = original;
  EXPECT_FALSE(parseResultsInParts(body, body.size() + 1).has_value());
}

// Each run but the first starts with a short part, copied when parsed: its threads then never
// write where another reads.
TEST(ResultsParts, CutsRunsThatEachStartWithAShortPart) {
  const std::string body = detail::generateResultsBody({.rows = 3000, .seed = 5});
  for (const size_t runs : {size_t{2}, size_t{3}, size_t{4}}) {
    SCOPED_TRACE(runs);
    const auto plan = cutRows(body, 0, 20'000, runs);
    ASSERT_TRUE(plan.has_value());
    const std::vector<size_t>& cuts = plan->cuts;
    ASSERT_EQ(plan->runStarts.size(), runs - 1);
    size_t previous = 0;
    for (const size_t k : plan->runStarts) {
      EXPECT_GT(k, previous);  // every run has a part
      EXPECT_LT(k + 1, cuts.size() - 1);
      EXPECT_LT(cuts[k + 1] - cuts[k], 10'000u) << "the copied part is shorter than the others";
      EXPECT_EQ(body[cuts[k]], ',');
      previous = k;
    }
    for (size_t i = 1; i < cuts.size(); ++i) EXPECT_GT(cuts[i], cuts[i - 1]);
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
