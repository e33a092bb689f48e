#include "plugin/models/internal/cell_document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace plugin::internal {
namespace {

// simdjson leaves a parser whose depth stacks were refused without any (depth 0), and its parse,
// which checks only the capacity, then writes through a null pointer. A depth no allocator can
// give has the stacks refused here as memory pressure would.
constexpr size_t kUnallocatableDepth = SIZE_MAX / 64;

TEST(PrepareParser, ReportsRefusedMemoryAndReadiesTheParserAgainLater) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator reports a refused allocation instead of returning null";
#endif
  if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit address space can give stacks of this depth";
  simdjson::dom::parser parser;
  ASSERT_EQ(prepareParser(parser, 64, simdjson::DEFAULT_MAX_DEPTH), simdjson::SUCCESS);
  EXPECT_EQ(prepareParser(parser, 64, kUnallocatableDepth), simdjson::MEMALLOC);
  EXPECT_EQ(parserError(simdjson::MEMALLOC).text(), "out of memory parsing the query results");

  ASSERT_EQ(prepareParser(parser, 64, simdjson::DEFAULT_MAX_DEPTH), simdjson::SUCCESS);
  const std::string json = R"({"a":[[1],[2]]})";
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(json).get(root), simdjson::SUCCESS);
  EXPECT_EQ(root["a"].get_array().value_unsafe().size(), 2u);
}

TEST(PrepareParser, SizesTheParserForTheBodyAndLeavesBeyondItsLimitToTheParseError) {
  simdjson::dom::parser parser;
  ASSERT_EQ(prepareParser(parser, 10'000, simdjson::DEFAULT_MAX_DEPTH - 2), simdjson::SUCCESS);
  EXPECT_GE(parser.capacity(), 10'000u);
  EXPECT_GE(parser.doc.capacity(), 10'000u);
  EXPECT_EQ(parser.max_depth(), simdjson::DEFAULT_MAX_DEPTH - 2);
  // Smaller bodies keep the buffers they find.
  ASSERT_EQ(prepareParser(parser, 10, simdjson::DEFAULT_MAX_DEPTH), simdjson::SUCCESS);
  EXPECT_GE(parser.capacity(), 10'000u);
  EXPECT_EQ(parser.max_depth(), simdjson::DEFAULT_MAX_DEPTH);

  // On 32-bit targets the largest capacity is the largest size, and one more wraps to zero.
  if (parser.max_capacity() < SIZE_MAX) {
    EXPECT_EQ(prepareParser(parser, parser.max_capacity() + 1, simdjson::DEFAULT_MAX_DEPTH), simdjson::CAPACITY);
  }
  EXPECT_EQ(parserError(simdjson::CAPACITY).text(),
            std::string("invalid JSON: ") + simdjson::error_message(simdjson::CAPACITY));
}

}  // namespace
}  // namespace plugin::internal
