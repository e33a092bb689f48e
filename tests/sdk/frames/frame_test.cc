/*
 * Checks the helpers around a frame: metadata and labels written as JSON, field names replaced,
 * notices appended and the common row length found. The JSON tests compare complete strings, so
 * key order, left-out keys and escaping are all pinned. The tests on frames also cover the empty
 * frame and what remains after a refused or repeated call.
 */
#include "sdk/frames/frame.h"

#include <gtest/gtest.h>

namespace sdk {
namespace {

TEST(FrameMetaJson, WritesGrafanasKeyOrderAndLeavesOutEmptyParts) {
  FrameMeta full;
  full.executedQueryString = "X";
  // The custom text is already JSON and is written as an object, not as a quoted string.
  full.custom = R"({"ColumnTypes":["a"]})";
  full.notices.push_back({NoticeSeverity::Warning, "T"});

  FrameMeta typed;
  typed.type = std::string(kFrameTypeTimeSeriesWide);
  typed.typeVersion = {0, 1};
  typed.executedQueryString = "a<b & c>d";
  typed.custom = "{}";

  FrameMeta stats;
  stats.custom = "{}";
  // The second stat has no name or unit, so it shrinks to {"value":3}.
  stats.stats = {{"Elapsed time", "s", 0.25}, {"", "", 3}};
  stats.notices.push_back({NoticeSeverity::Warning, "T"});

  FrameMeta notices;
  // Severity is written as a word but inspect as a number, here 3. The next notice sets neither
  // link nor inspect, so it has neither key.
  notices.notices.push_back({NoticeSeverity::Error, "", "https://x/y", InspectType::Data});
  notices.notices.push_back({NoticeSeverity::Info, "i"});

  struct Case {
    const char* name;
    FrameMeta meta;
    const char* want;
  };
  // Even empty metadata writes typeVersion, as [0,0].
  const Case kCases[] = {
      {"empty", FrameMeta{}, R"({"typeVersion":[0,0]})"},
      {"query, custom and a warning", full,
       R"({"typeVersion":[0,0],"custom":{"ColumnTypes":["a"]},"notices":[{"severity":"warning","text":"T"}],"executedQueryString":"X"})"},
      {"type first, empty custom kept, HTML-safe text", typed,
       R"({"type":"timeseries-wide","typeVersion":[0,1],"custom":{},"executedQueryString":"a\u003cb \u0026 c\u003ed"})"},
      {"stats between custom and notices, their config keys only when set", stats,
       R"({"typeVersion":[0,0],"custom":{},"stats":[{"displayName":"Elapsed time","unit":"s","value":0.25},{"value":3}],"notices":[{"severity":"warning","text":"T"}]})"},
      {"link and inspect only when set, empty text kept", notices,
       R"({"typeVersion":[0,0],"notices":[{"severity":"error","text":"","link":"https://x/y","inspect":3},{"severity":"info","text":"i"}]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frameMetaJson(c.meta), c.want);
  }
}

TEST(LabelsJson, SortsKeysByteWise) {
  EXPECT_EQ(labelsJson({}), "{}");
  // Uppercase B (0x42) sorts before lowercase a (0x61), so the order ignores alphabet and locale.
  // The quote inside a value is escaped.
  EXPECT_EQ(labelsJson({{"b", "2"}, {"B", "1"}, {"a", "x\"y"}}), R"({"B":"1","a":"x\"y","b":"2"})");
}

TEST(SetFieldNames, NamesFieldsInOrderAndRefusesAnotherCount) {
  Frame f;
  f.fields.emplace_back("", FieldType::String);
  f.fields.emplace_back("", FieldType::Int64);
  // Names need not be unique; only their number has to match.
  ASSERT_TRUE(SetFieldNames(f, {"a", "a"}).has_value());
  EXPECT_EQ(f.fields[0].name, "a");
  EXPECT_EQ(f.fields[1].name, "a");

  auto r = SetFieldNames(f, {"x", "y", "z"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "can not set field names, number of names 3 does not match frame field length 2");
  // The count is checked before any field is renamed, so a refusal leaves the old names.
  EXPECT_EQ(f.fields[0].name, "a");

  Frame empty;
  r = SetFieldNames(empty, {"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "can not set field names, number of names 1 does not match frame field length 0");
  // Zero names for zero fields is a match, not an error.
  EXPECT_TRUE(SetFieldNames(empty, {}).has_value());
}

TEST(AppendNotices, CreatesMetadataWhenMissingAndKeepsWhatIsThere) {
  Frame f;
  appendNotices(f, {{NoticeSeverity::Warning, "one"}});
  ASSERT_TRUE(f.meta.has_value());
  EXPECT_EQ(frameMetaJson(*f.meta), R"({"typeVersion":[0,0],"notices":[{"severity":"warning","text":"one"}]})");

  f.meta->executedQueryString = "q";
  // New notices go after the existing one, so "three" lands at index 2, and the query text set
  // above survives.
  appendNotices(f, {{NoticeSeverity::Info, "two"}, {NoticeSeverity::Error, "three"}});
  ASSERT_EQ(f.meta->notices.size(), 3u);
  EXPECT_EQ(f.meta->notices[2].text, "three");
  EXPECT_EQ(f.meta->executedQueryString, "q");
}

TEST(RowLen, NamesTheFirstFieldOfAnotherLength) {
  Frame f;
  // A frame without fields has length 0 and is not an error.
  EXPECT_EQ(rowLen(f), 0u);
  f.fields.emplace_back("a", FieldType::String, 3);
  f.fields.emplace_back("b", FieldType::String, 3);
  f.fields.emplace_back("c", FieldType::String, 1);
  f.fields.emplace_back("d", FieldType::String, 0);
  // Each field is held against field 0. Fields 2 and 3 both differ from its length of 3, and the
  // message names the earlier one.
  auto r = rowLen(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "frame has different field lengths, field 0 is len 3 but field 2 is len 1");
}

}  // namespace
}  // namespace sdk
