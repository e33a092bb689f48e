/*
 * Pins down the exact text printed for frames, query responses, health results and resource
 * answers. Each test builds the SDK value by hand and compares the whole string, so column
 * padding, blank lines and final newlines are part of what is checked. No plugin is involved.
 */
#include "tools/plugin_host/print.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(FormatFrame, PrintsAnAlignedTableWithTypesAndMetadata) {
  sdk::Frame f;
  f.name = "result";
  f.refId = "A";
  // Each field gets two rows. Row 1 is set for the host column alone, so the two nullable columns
  // must print "null" there.
  f.fields.emplace_back("time", sdk::FieldType::NullableTime, 2);
  f.fields.emplace_back("value", sdk::FieldType::NullableFloat64, 2);
  f.fields.emplace_back("host", sdk::FieldType::String, 2);
  f.fields[1].labels = sdk::Labels{{"dc", "eu"}};
  // The fraction is 250 ms, and the expected text drops its trailing zero: 30.25Z.
  ASSERT_TRUE(f.fields[0].values.set(0, sdk::Time(std::chrono::milliseconds(1709288130250))));
  ASSERT_TRUE(f.fields[1].values.set(0, 1.5));
  // The tab must come out as a backslash and a "t", since a real one would upset the column
  // alignment.
  ASSERT_TRUE(f.fields[2].values.set(0, std::string_view("a\tb")));
  ASSERT_TRUE(f.fields[2].values.set(1, std::string_view("céline")));
  f.meta.emplace();
  f.meta->executedQueryString = "events | take 2";
  f.meta->notices.push_back({sdk::NoticeSeverity::Warning, "not a time series", "", sdk::InspectType::None});

  EXPECT_EQ(tools::formatFrame(f),
            "Frame \"result\" (refId A): 3 fields, 2 rows\n"
            "  Executed query: events | take 2\n"
            "  Notice (warning): not a time series\n"
            "  time (nullable time)     value {dc=eu} (nullable float64)  host (string)\n"
            "  2024-03-01T10:15:30.25Z  1.5                               a\\tb\n"
            "  null                     null                              céline\n");
}

TEST(FormatQueryData, ShowsStatusAndErrorPerResponse) {
  sdk::QueryDataResponse r;
  r.responses["A"] = sdk::DataResponse{{}, "bad query", 500, "plugin"};
  r.responses["B"] = sdk::DataResponse{{}, "", 200, ""};
  EXPECT_EQ(tools::formatQueryData(r),
            "Response A: status 500\n"
            "  Error: bad query (source plugin)\n"
            "Response B: status 200\n");
  // An answer without responses still prints a line instead of nothing.
  EXPECT_EQ(tools::formatQueryData({}), "No responses\n");
}

TEST(FormatHealthAndResource, ShowStatusHeadersAndBody) {
  EXPECT_EQ(tools::formatHealth({sdk::HealthStatus::Error, "no key", ""}), "Status: ERROR\nMessage: no key\n");
  // A blank line parts the headers from the body, and a newline follows the body "{}", which has
  // none itself.
  EXPECT_EQ(tools::formatResource({200, {{"Content-Type", {"application/json"}}}, "{}"}),
            "Status: 200\nContent-Type: application/json\n\n{}\n");
}

}  // namespace
