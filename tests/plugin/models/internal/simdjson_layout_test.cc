#include "plugin/models/internal/simdjson_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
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

// A body parsed in parts puts each part's tape and strings right after the last part's in one
// document's memory; a part that took less than it did, or a tape entry read from the wrong
// place, would let one part overwrite another's values.
TEST(SimdjsonLayout, TextsParsedOneAfterTheOtherShareOneDocumentsMemory) {
  const std::string texts[] = {
      R"([["a\"b",1,-2.5,{"k":"v"}],[null,true,"\u00e9"]])",
      R"([[1,2,[3]],[4e5,false],{"x":[]}])",  // ends without a string after its first value
      R"([[-7,0,"",{}],[12345678901234567890]])",
      R"([[]])",  // no string at all
  };
  simdjson::dom::parser parser;
  simdjson::dom::document owner;
  ASSERT_EQ(parser.allocate(4096, 64), simdjson::SUCCESS);
  ASSERT_EQ(owner.allocate(4096), simdjson::SUCCESS);
  std::vector<simdjson::dom::document> views(std::size(texts));
  size_t tapeAt = 0;
  size_t stringsAt = 0;
  for (size_t i = 0; i < views.size(); ++i) {
    std::string padded = texts[i];
    padded.reserve(padded.size() + simdjson::SIMDJSON_PADDING);
    viewBuffers(views[i], owner, tapeAt, stringsAt);
    ASSERT_EQ(parseInto(parser, padded.data(), padded.size(), views[i]), simdjson::SUCCESS) << texts[i];
    EXPECT_EQ(views[i].tape.get(), owner.tape.get() + tapeAt);
    // What a walk of the whole tape finds: its length, and the end of its last string.
    size_t entries = 1;
    size_t lastStringEnd = 0;
    while ((views[i].tape[entries - 1] >> 56) != 'r' || entries == 1) {
      const uint64_t word = views[i].tape[entries];
      const char type = static_cast<char>(word >> 56);
      if (type == '"') {
        const size_t at = word & simdjson::internal::JSON_VALUE_MASK;
        uint32_t length;
        std::memcpy(&length, views[i].string_buf.get() + at, sizeof length);
        lastStringEnd = at + 4 + length + 1;
      }
      entries += type == 'l' || type == 'u' || type == 'd' ? 2 : 1;
    }
    EXPECT_EQ(tapeLength(views[i]), entries) << texts[i];
    EXPECT_EQ(stringsLength(parser, padded.data(), views[i]), lastStringEnd) << texts[i];
    tapeAt += tapeLength(views[i]);
    stringsAt += stringsLength(parser, padded.data(), views[i]);
  }
  // Every part still reads as it was written.
  for (size_t i = 0; i < views.size(); ++i) {
    simdjson::dom::parser alone;
    EXPECT_EQ(simdjson::minify(views[i].root()), simdjson::minify(alone.parse(texts[i]).value())) << texts[i];
    releaseView(views[i]);
  }
}

}  // namespace
}  // namespace plugin::internal::simdjson_layout
