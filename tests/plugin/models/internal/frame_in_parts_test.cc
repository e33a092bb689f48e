#include "plugin/models/internal/frame_in_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "generator/results_body_generator.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/table.h"

// The seam's contract: the route is taken only where it gives the frame the table's way gives,
// and otherwise leaves the body exactly as it came, for the table's way to give its frame or its
// exact error.
namespace plugin::internal {
namespace {

const sdk::Logger& quiet() {
  static const sdk::Logger log([](std::string_view) {});
  return log;
}

// The table's way: the body parsed whole and its table converted, as for a small body.
common::Result<common::Result<std::vector<sdk::Frame>>> viaTable(std::string body) {
  auto table = TableFromBody(std::move(body), quiet());
  if (!table) return std::unexpected(table.error());
  return ToDataFrames(*table, "q");
}

// A body of five columns, one of each converter the service's types pick, with `rows` copies of
// `row`, `special` in place of the row at `at`, and `after` following the result.
std::string bodyOf(std::string_view row, size_t rows, size_t at = SIZE_MAX, std::string_view special = {},
                   std::string_view after = {}) {
  std::string body = R"({"result":{"meta":[{"name":"a","type":"String"},{"name":"n","type":"Int64"},)"
                     R"({"name":"f","type":"Float64"},{"name":"event_time","type":"DateTime64"},)"
                     R"j({"name":"tags","type":"Array(String)"}],"data":[)j";
  for (size_t i = 0; i < rows; ++i) {
    if (i) body += ",\n";
    body += i == at ? special : row;
  }
  body += R"(],"rows":)" + std::to_string(rows) + R"(},"offset":1)";
  body += after;
  body += R"(,"total_count":9})";
  return body;
}

TEST(FrameInParts, GivesTheTablesFrameOrLeavesTheBodyAsItCame) {
  const std::string row = R"(["x", 5, 1.5, "1700000000000", {"k":"v"}])";
  // A cut may fall in such a row, and the part it ends then fails to parse: either way is right.
  const std::string lookalikes = R"(["x],[y", 5, 1.5, "1700000000000", {"k":"],["}])";
  std::string deep = R"(["d", 1, 2, "3", )";
  for (int i = 0; i < 1020; ++i) deep += '[';
  for (int i = 0; i < 1020; ++i) deep += ']';
  std::string deeper = deep;
  deeper.insert(deeper.size() - 1020, "[");
  deeper += ']';
  deep += ']';
  deeper += ']';
  // Short rows first and long ones at the end, where the rows to come are guessed from.
  std::string shortThenLong = bodyOf("[null, 1, 2.5, null, null]", 2000, SIZE_MAX);
  const std::string longRow = R"([")" + std::string(600, 'z') + R"(", 2, 3.5, "1", ["t"]])";
  for (int i = 0; i < 40; ++i) shortThenLong.insert(shortThenLong.find("],\"rows\""), ",\n" + longRow);
  // Long rows first and a long run of null rows at the end, which guesses far too many rows.
  std::string nullTail = bodyOf(longRow, 200);
  std::string nulls;
  for (int i = 0; i < 4'000; ++i) nulls += ",null";
  nullTail.insert(nullTail.find("],\"rows\""), nulls);
  enum Route { kTaken, kNotTaken, kEither };
  struct Case {
    const char* name;
    std::string body;
    Route route;
  };
  const std::vector<Case> cases = {
      {"generated", detail::generateResultsBody({.rows = 3000, .seed = 4}), kTaken},
      {"cells that look like row ends", bodyOf(lookalikes, 400), kEither},
      {"null rows, empty rows and short rows", bodyOf(row, 400, 150, "null,\n[],\n[\"only a\"],\nnull"), kTaken},
      {"more rows than the first guess", shortThenLong, kTaken},
      {"far fewer rows than the first guess", nullTail, kTaken},
      // The whole parse reads it by rewriting the body.
      {"an integer beyond 64 bits", bodyOf(row, 400, 10, R"(["a", 123456789012345678901234567890, 1, "2", 3])"),
       kNotTaken},
      // Enough rows for a cut to be looked for beyond the long row.
      {"nesting at the parser's limit", bodyOf(row, 4000, 30, deep), kTaken},
      {"nesting beyond the parser's limit", bodyOf(row, 4000, 30, deeper), kNotTaken},
      {"bad JSON in the first half", bodyOf(row, 400, 20, "[1,]"), kNotTaken},
      {"bad JSON in the second half", bodyOf(row, 400, 380, R"(["unclosed)"), kNotTaken},
      {"a row of the wrong kind", bodyOf(row, 400, 300, "5"), kNotTaken},
      {"a cell that does not convert, first half", bodyOf(row, 400, 20, R"(["a", {"x":1}, 1, "2", 3])"), kNotTaken},
      {"a cell that does not convert, among the last rows", bodyOf(row, 400, 399, R"(["a", 1, "f", "2", 3])"),
       kNotTaken},
      {"a row longer than the columns", bodyOf(row, 400, 200, R"(["a", 1, 2, "3", 4, 5])"), kNotTaken},
      {"a second data list, which is the one read", bodyOf(row, 400, SIZE_MAX, {}, R"(,"result":{"data":[[1]]})"),
       kNotTaken},
      {"a second result spelt in capitals", bodyOf(row, 400, SIZE_MAX, {}, R"(,"RESULT":{"data":[["z"]]})"), kNotTaken},
  };
  for (const Case& c : cases) {
    for (const size_t partBytes : {size_t{300}, size_t{2048}}) {
      SCOPED_TRACE(std::string(c.name) + ", parts of " + std::to_string(partBytes));
      const auto want = viaTable(c.body);
      std::string body = c.body;
      int fieldLines = 0;
      const sdk::Logger log([&](std::string_view line) { fieldLines += line.find("query fields:") != line.npos; });
      const auto got = frameInParts(body, "q", log, 0, partBytes);
      const bool taken = !std::holds_alternative<NotTaken>(got);
      if (c.route != kEither) {
        ASSERT_EQ(taken, c.route == kTaken);
      }
      if (!taken) {
        EXPECT_TRUE(body == c.body) << "the body is given back as it came";
        EXPECT_EQ(fieldLines, 0);
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<sdk::Frame>(got)) << std::get<ResultsFailure>(got).error.text();
      ASSERT_TRUE(want.has_value() && want->has_value());
      EXPECT_TRUE(std::get<sdk::Frame>(got) == (**want).front());
      EXPECT_TRUE(body.empty()) << "the body is released once read";
      EXPECT_EQ(fieldLines, 1);
    }
  }
}

TEST(FrameInParts, TheServicesFiguresReachTheFrameByEitherRoute) {
  // `rows` rows of two columns with `figures` in "result" and `top` beside it.
  auto body = [](size_t rows, std::string_view figures, std::string_view top) {
    std::string out = R"({"result":{"meta":[{"name":"a","type":"String"},{"name":"n","type":"Int64"}],"data":[)";
    for (size_t i = 0; i < rows; ++i) out += std::string(i ? ",\n" : "") + R"(["x", 5])";
    return out + "]" + std::string(figures) + "}" + std::string(top) + "}";
  };
  const std::string all =
      R"(,"rows":400,"rows_before_limit_at_least":12000,"statistics":{"elapsed":0.25,"rows_read":7000000,"bytes_read":123456789})";
  const std::vector<sdk::QueryStat> allStats = {{"Elapsed time", "s", 0.25},
                                                 {"Rows read", "", 7e6},
                                                 {"Bytes read", "bytes", 123456789},
                                                 {"Rows returned", "", 400},
                                                 {"Rows before limit", "", 12000}};
  struct Case {
    const char* name;
    std::string body;
    std::vector<sdk::QueryStat> stats;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"a page of a larger result", body(400, all, R"(,"total_count":5000)"),
       allStats,
       {"the service returned 400 of 5,000 rows; narrow the time range or add a take/limit"}},
      // A take the user wrote shows in the figures only.
      {"the whole result, cut by the query's own limit", body(400, all, R"(,"total_count":400)"),
       allStats,
       {}},
      {"no figures at all", body(400, "", ""), {}, {}},
      {"figures of zero are figures; null ones are not", body(400, R"(,"rows":null,"statistics":{"elapsed":0,"bytes_read":null})", R"(,"total_count":null)"),
       {{"Elapsed time", "s", 0}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = viaTable(c.body);
    std::string parts = c.body;
    const auto inParts = frameInParts(parts, "q", quiet(), 0, 300);
    ASSERT_TRUE(std::holds_alternative<sdk::Frame>(inParts)) << "the route is taken";
    ASSERT_TRUE(table && table->has_value());
    for (const sdk::Frame* frame : {&std::get<sdk::Frame>(inParts), &(**table).front()}) {
      ASSERT_TRUE(frame->meta);
      EXPECT_EQ(frame->meta->stats, c.stats);
      std::vector<std::string> notices;
      for (const sdk::Notice& n : frame->meta->notices) {
        EXPECT_EQ(n.severity, sdk::NoticeSeverity::Warning);
        notices.push_back(n.text);
      }
      EXPECT_EQ(notices, c.notices);
    }
  }
}

TEST(FramesFromBody, GivesTheTablesFramesForALargeBodyAndItsErrors) {
  // Large enough to go in parts of the usual size on two threads.
  const std::string large = detail::generateResultsBody({.rows = 40'000, .seed = 6});
  ASSERT_GE(large.size(), kPartsMinBodyBytes);
  // The time text that opens the first row at or after `from` becomes an object, which no time is.
  auto badTimeAt = [&](size_t from) {
    std::string body = large;
    const size_t at = body.find("[\"17", from) + 1;
    body.replace(at, body.find('"', at + 1) - at + 1, R"({"x":1})");
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
  };
  const Case kCases[] = {{"large", large},
                         {"a bad cell in the first quarter", badTimeAt(large.size() / 5)},
                         {"a bad cell in the last row", badTimeAt(large.rfind("[\"17"))},
                         {"no data", R"({"result":{"meta":[],"data":[]}})"},
                         {"not JSON", "<html>"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto want = viaTable(c.body);
    const auto got = FramesFromBody(std::string(c.body), "q", quiet());
    ASSERT_EQ(got.has_value(), want && *want);
    if (!want) {
      EXPECT_EQ(got.error().step, ResultsFailure::Step::Body);
      EXPECT_EQ(got.error().error.text(), want.error().text());
      continue;
    }
    if (!*want) {
      EXPECT_EQ(got.error().step, ResultsFailure::Step::Frames);
      EXPECT_EQ(got.error().error.text(), want->error().text());
      continue;
    }
    EXPECT_TRUE(*got == **want);
  }
  const auto bad = viaTable(kCases[1].body);
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->has_value()) << "the bad cell fails the conversion";

  // Both ways give the service's column names beside the frame's display names.
  std::vector<std::string> want;
  for (const detail::GeneratedColumn& c : detail::generatedColumns()) want.emplace_back(c.name);
  const std::string small = detail::generateResultsBody({.rows = 3, .seed = 6});
  for (const std::string* body : {&large, &small}) {
    std::vector<std::string> names;
    ASSERT_TRUE(FramesFromBody(std::string(*body), "q", quiet(), &names).has_value());
    EXPECT_EQ(names, want) << body->size() << " bytes";
  }
}

}  // namespace
}  // namespace plugin::internal
