#include "plugin/models/internal/simdjson_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/models/internal/cell_document.h"

// Each fact of simdjson's layout that the models rely on, checked against the simdjson we build with.
namespace plugin::internal::simdjson_layout {
namespace {

TEST(SimdjsonLayout, CellViewsHoldTheParsersViewsByteForByte) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(std::string(R"([7,"x",{"k":[true]}])")).get(root), simdjson::SUCCESS);
  const simdjson::dom::array list = root.get_array().value_unsafe();
  const auto back = fromCellView<simdjson::dom::array>(toCellView(list));
  EXPECT_EQ(back.size(), 3u);
  auto it = fromCellView<simdjson::dom::array::iterator>(toCellView(list.begin()));
  ++it;
  EXPECT_EQ((*it).get_string().value_unsafe(), "x");
  const auto object = fromCellView<simdjson::dom::object>(toCellView((*++it).get_object().value_unsafe()));
  EXPECT_EQ(object["k"].get_array().value_unsafe().size(), 1u);
  EXPECT_EQ(fromCellView<simdjson::dom::element>(toCellView(root)).type(), simdjson::dom::element_type::ARRAY);
}

// Reading ahead of a walk relies on the parser's layout: an element is its document and a tape
// index, and a list's first entry tells where the next element begins.
TEST(SimdjsonLayout, TapeSpanOfAListEndsWhereTheNextElementBegins) {
  auto parsed = parseCellDocument(std::string_view(R"([[1,"a",[2]],[],[null],7])"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  const uint64_t* tape = (*parsed)->docs[0].tape.get();
  simdjson::dom::array outer;
  ASSERT_EQ((*parsed)->docs[0].root().get(outer), simdjson::SUCCESS);
  EXPECT_EQ(tapeSpan(outer).first, tape + 1);  // after the root entry
  // [1,"a",[2]] takes 1 + 2 + 1 + (1 + 2 + 1) + 1 entries, [] two, [null] three.
  std::vector<std::pair<ptrdiff_t, ptrdiff_t>> spans;
  for (const simdjson::dom::element e : outer) {
    simdjson::dom::array list;
    if (e.get(list) != simdjson::SUCCESS) continue;
    const auto [first, past] = tapeSpan(list);
    spans.emplace_back(first - tape, past - tape);
  }
  EXPECT_EQ(spans, (std::vector<std::pair<ptrdiff_t, ptrdiff_t>>{{2, 11}, {11, 13}, {13, 16}}));
}

TEST(SimdjsonLayout, StructuralIndexIsWhereEachValueAndPunctuationStarts) {
  simdjson::dom::parser parser;
  EXPECT_EQ(structuralIndex(parser).buffer, nullptr);  // not allocated yet
  const std::string json = R"([10, "ab",{}])";
  ASSERT_EQ(parser.parse(json).error(), simdjson::SUCCESS);
  const StructuralIndex index = structuralIndex(parser);
  ASSERT_NE(index.buffer, nullptr);
  ASSERT_GE(index.used, 7u);
  std::string starts;
  for (size_t i = 0; i < 7; ++i) starts += json[index.buffer[i]];
  EXPECT_EQ(starts, "[1,\",{}");
}

}  // namespace
}  // namespace plugin::internal::simdjson_layout
