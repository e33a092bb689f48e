#include "plugin/models/internal/parser_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/models/cell_rows.h"

namespace plugin::internal {
namespace {

using namespace std::chrono_literals;
using Clock = ParserPool::Clock;

// A pool on a clock the test sets, counting the requests to be released later.
struct PoolFixture {
  Clock::time_point now{std::chrono::hours(100)};
  int releaseRequests = 0;
  ParserPool pool{{.now = [this] { return now; },
                   .releaseLater = [this](common::memory::IdleRelease) { ++releaseRequests; }}};
};

// A JSON list of `n` short texts: its document needs room in proportion to n.
std::string listOf(size_t n) {
  std::string json = "[";
  for (size_t i = 0; i < n; ++i) json += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
  return json + "]";
}

// Parses `json` with a parser from the pool, as the cell documents do, and gives the document.
simdjson::dom::document parseWith(ParserPool& pool, const std::string& json) {
  auto parser = pool.takeParser();
  EXPECT_EQ(parser->parse(json).error(), simdjson::SUCCESS);
  simdjson::dom::document doc = takeDocumentFrom(parser->doc);
  pool.keepParser(std::move(parser));
  return doc;
}

TEST(ParserPool, HandsTheKeptParserAndLargestDocumentsToTheNextBody) {
  PoolFixture f;
  auto first = f.pool.takeParser();
  const simdjson::dom::parser* firstParser = first.get();
  EXPECT_EQ(first->parse(listOf(1000)).error(), simdjson::SUCCESS);
  f.pool.keepParser(std::move(first));  // its document is kept on its own
  EXPECT_EQ(f.pool.keptParsers(), 1u);
  EXPECT_EQ(f.pool.keptDocuments(), 1u);

  auto again = f.pool.takeParser();
  EXPECT_EQ(again.get(), firstParser);
  EXPECT_GE(again->doc.capacity(), listOf(1000).size());
  f.pool.keepParser(std::move(again));

  // At most two documents stay, the largest ones; the next body gets the largest.
  simdjson::dom::document small = parseWith(f.pool, listOf(10));
  simdjson::dom::document large = parseWith(f.pool, listOf(50'000));
  const size_t largeCapacity = large.capacity();
  f.pool.keepDocument(std::move(small));
  f.pool.keepDocument(std::move(large));
  EXPECT_EQ(f.pool.keptDocuments(), ParserPool::kMaxKept);
  EXPECT_EQ(f.pool.takeParser()->doc.capacity(), largeCapacity);
  EXPECT_GT(f.releaseRequests, 0);
}

TEST(ParserPool, GivesBackWhatWasKeptForTheIdleTimeAndNothingSooner) {
  PoolFixture f;
  const Clock::time_point start = f.now;
  // Two documents in use at once, given back at different times; the parser is kept at start.
  simdjson::dom::document first = parseWith(f.pool, listOf(100));
  simdjson::dom::document second = parseWith(f.pool, listOf(200));
  f.pool.keepDocument(std::move(first));
  f.now = start + 3s;
  f.pool.keepDocument(std::move(second));
  EXPECT_EQ(f.pool.keptDocuments(), 2u);
  EXPECT_EQ(f.pool.keptParsers(), 1u);

  EXPECT_TRUE(f.pool.releaseIdle(start + common::memory::kKeepIdle - 1ms));
  EXPECT_EQ(f.pool.keptDocuments(), 2u);
  EXPECT_EQ(f.pool.keptParsers(), 1u);
  EXPECT_TRUE(f.pool.releaseIdle(start + common::memory::kKeepIdle));  // what was kept at start goes
  EXPECT_EQ(f.pool.keptDocuments(), 1u);
  EXPECT_EQ(f.pool.keptParsers(), 0u);
  EXPECT_FALSE(f.pool.releaseIdle(start + 3s + common::memory::kKeepIdle));
  EXPECT_EQ(f.pool.keptDocuments(), 0u);
  EXPECT_FALSE(f.pool.releaseIdle(Clock::time_point::max()));  // what a process without threads asks
}

TEST(ParserPool, ATakenDocumentLeavesAnEmptyOneThatParsesAgain) {
  simdjson::dom::parser parser;
  ASSERT_EQ(parser.parse(listOf(100)).error(), simdjson::SUCCESS);
  simdjson::dom::document taken = takeDocumentFrom(parser.doc);
  EXPECT_GT(taken.capacity(), 0u);
  // A plainly moved-from document would still claim its capacity and be written through null.
  EXPECT_EQ(parser.doc.capacity(), 0u);
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(listOf(3)).get(root), simdjson::SUCCESS);
  EXPECT_EQ(root.get_array().size(), 3u);
}

// Documents go back to the process's pool when their cells go, and come back for later bodies,
// larger and smaller, while other documents are still in use.
TEST(ParserPool, CellsStayRightWhileTheirMemoryIsReused) {
  auto check = [](const CellRows& cell, size_t n) {
    const CellList list = (*cell[0].begin()).asList();
    ASSERT_EQ(list.size(), n);
    size_t i = 0;
    for (const CellValue v : list) ASSERT_EQ(v.asString(), "v" + std::to_string(i++));
  };
  const size_t kSizes[] = {20'000, 11, 50'000, 3, 20'000, 1};
  std::vector<std::pair<size_t, CellRows>> alive;
  for (int round = 0; round < 3; ++round) {
    for (size_t n : kSizes) {
      auto cell = detail::parseCell(listOf(n));
      ASSERT_TRUE(cell.has_value()) << cell.error().text();
      check(*cell, n);
      if (n > 1000) alive.emplace_back(n, std::move(*cell));  // the small ones go back at once
    }
    for (const auto& [n, cell] : alive) check(cell, n);
    if (round == 1) alive.clear();
  }
  EXPECT_GT(parserPool().keptDocuments(), 0u);
}

}  // namespace
}  // namespace plugin::internal
