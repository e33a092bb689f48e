#include "plugin/models/internal/frame_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "generator/results_body_generator.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/parsed_cells.h"
#include "plugin/models/result.h"

// The seam's contract: the fill and its threads give exactly the frame, or the first
// failure, that converting each cell in row order gives.
namespace plugin::internal {
namespace {

Table tableOf(std::vector<Column> columns, std::string_view rowsJson) {
  return Table{"Table_0", std::move(columns), testing::rowsOf(rowsJson)};
}

// The frame built cell by cell through the converters, the plain way.
sdk::Frame frameCellByCell(const Table& t) {
  auto converter = converterFrameForTable(t.Columns, t.Rows.size(), "q");
  EXPECT_TRUE(converter.has_value());
  for (size_t j = 0; j < t.Rows.size(); ++j) {
    size_t k = 0;
    for (CellValue cell : t.Rows[j]) EXPECT_TRUE(converter->set(k++, j, cell).has_value());
  }
  return std::move(*converter).takeFrame();
}

// The frame fillFrame gives for `t`, the fast way, as ToDataFrames makes it.
common::Result<std::vector<sdk::Frame>> filled(const Table& t) {
  auto converter = converterFrameForTable(t.Columns, t.Rows.size(), "q");
  if (!converter) return std::unexpected(converter.error());
  if (auto ok = fillFrame(t, *converter); !ok) return std::unexpected(ok.error());
  std::vector<sdk::Frame> frames;
  frames.push_back(std::move(*converter).takeFrame());
  return frames;
}

// fillFrame's frame for `t`, column by column, against the one converted cell by cell.
void expectSameFrameAsCellByCell(const common::Result<std::vector<sdk::Frame>>& frames, const Table& t) {
  ASSERT_TRUE(frames.has_value()) << frames.error().text();
  const sdk::Frame want = frameCellByCell(t);
  ASSERT_EQ(frames->front().fields.size(), want.fields.size());
  for (size_t k = 0; k < want.fields.size(); ++k) {
    SCOPED_TRACE(t.Columns[k].ColumnName);
    EXPECT_TRUE(frames->front().fields[k].values == want.fields[k].values);
  }
}

TEST(FillFrame, LargeTablesGiveTheSameFrameAsConvertingCellByCell) {
  // Enough rows to be filled by several threads, over every kind of cell the generator makes.
  const std::string body = detail::generateResultsBody({.rows = 40'000, .seed = 5});
  auto results = TableFromJSON(body);
  ASSERT_TRUE(results.has_value()) << results.error().text();
  sdk::Logger quiet([](std::string_view) {});
  auto response = TableFromResults(*results, quiet);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  const Table& t = response->Tables[0];

  expectSameFrameAsCellByCell(filled(t), t);
}

// The writers read the parser's values themselves; at the edges of each kind they must still
// give what the converters give.
TEST(FillFrame, EdgeCellsGiveTheSameFrameAsConvertingCellByCell) {
  const std::vector<Column> columns = {{"I", "Int64", "int"},        {"L", "Int64", "long"},
                                       {"R", "Float64", "real"},     {"S", "String", "string"},
                                       {"D", "String", "dynamic"},   {"B", "Bool", "bool"},
                                       {"T", "DateTime", "timestamp"}, {"E", "DateTime", "datetime"},
                                       {"F", "Float64", "decimal"}};
  const Table t = tableOf(columns, R"([
    [9007199254740992, -9007199254740992, 1, "a", {"k":1,"k":2}, true, "-1500", "2024-03-01T10:15:30.25+01:00", 1.5],
    [9007199254740993, -9007199254740993, 18446744073709551615, 7, [1,"x"], false, "0", "1970-01-01T00:00:00Z", "2.5e3"],
    [18446744073709551615, -9223372036854775808, -0.0, null, "a<b", null, null, null, null],
    [1.9, "-7", 2.5e-300, ["x"], 1e21, true, "9000000000000", "2024-02-29T23:59:59.999999999Z", 18446744073709551615],
    ["+12", null, null, {"a":null}, null, false, "1", "2000-01-01T00:00:00-23:59", "-Inf"]
  ])");
  const auto frames = filled(t);
  expectSameFrameAsCellByCell(frames, t);
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(frames->front().fields[0].values.int64(1), 9007199254740992);  // through the float, as converted
}

TEST(FillFrame, ReportsTheFirstBadCellInRowOrderWhateverColumnFailsFirst) {
  // 30,000 rows of ten columns are filled by several threads, each column by one of them.
  std::vector<Column> columns;
  for (int k = 0; k < 10; ++k) columns.push_back({"c" + std::to_string(k), "X", k % 2 ? "bool" : "long"});
  auto rowsJson = [](std::vector<std::pair<size_t, size_t>> bad) {
    std::string json = "[";
    for (size_t j = 0; j < 30'000; ++j) {
      json += j ? ",[" : "[";
      for (size_t k = 0; k < 10; ++k) {
        if (k) json += ',';
        const bool isBad = std::find(bad.begin(), bad.end(), std::make_pair(j, k)) != bad.end();
        json += isBad ? "\"r" + std::to_string(j) + "c" + std::to_string(k) + "\"" : (k % 2 ? "true" : "7");
      }
      json += ']';
    }
    return json + "]";
  };
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> bad;
    std::string want;
  };
  const Case kCases[] = {
      {"earlier row in a later column", {{20'000, 0}, {100, 9}}, "r100c9"},
      {"same row: the first column", {{100, 9}, {100, 2}}, "r100c2"},
      {"last cell", {{29'999, 9}}, "r29999c9"},
      // The first rows are filled before the threads start, to weigh the columns.
      {"last of the first rows", {{2'048, 0}, {2'047, 9}}, "r2047c9"},
      {"first after the first rows", {{3'000, 0}, {2'048, 9}}, "r2048c9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto frames = filled(tableOf(columns, rowsJson(c.bad)));
    ASSERT_FALSE(frames.has_value());
    EXPECT_NE(frames.error().text().find(c.want), std::string::npos) << frames.error().text();
  }
}


}  // namespace
}  // namespace plugin::internal
