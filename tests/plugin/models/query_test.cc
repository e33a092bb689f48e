/*
 * Checks how ParseQueryModel turns the JSON of one query into a model: which keys fill its fields,
 * what null does, and which error text comes back for input it refuses.
 */
#include "plugin/models/query.h"

#include <gtest/gtest.h>

namespace plugin {
namespace {

TEST(ParseQueryModel, DecodesTheEditorsKeysAndIgnoresGrafanasOthers) {
  auto m = ParseQueryModel(R"({"refId":"A","datasource":{"type":"zorvik-kql-datasource","uid":"x"},
      "datasourceId":7,"intervalMs":30000,"maxDataPoints":1000,"queryText":"T | take 1","resultFormat":"time_series"})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->RefId, "A");
  EXPECT_EQ(m->DatasourceId, 7);
  EXPECT_EQ(m->IntervalMs, 30000);
  EXPECT_EQ(m->QueryText, "T | take 1");
  EXPECT_EQ(m->Format, "time_series");
}

TEST(ParseQueryModel, ReadsNullAsAnEmptyModelAndKeysInAnyCase) {
  auto m = ParseQueryModel("null");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->QueryText, "");
  // A null value leaves its field as it was: QUERYTEXT and queryText name the same field, and the
  // later null does not clear the "x" set first.
  m = ParseQueryModel(R"({"QUERYTEXT":"x","ResultFormat":"table","queryText":null})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->QueryText, "x");
  EXPECT_EQ(m->Format, "table");
}

TEST(ParseQueryModel, RefusesWhatIsNotAQueryObject) {
  struct Case {
    const char* name;
    std::string_view json;
    std::string_view want;
  };
  // Errors inside the object name the field, while a wrong top-level value has none to name. The
  // last id is 2^63, one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"list", "[]", "expected an object, got an array"},
      {"text", R"("T")", "expected an object, got a string"},
      {"number as query text", R"({"queryText":5})", R"(field "queryText": expected a string, got a number)"},
      {"fractional interval", R"({"intervalMs":1.5})",
       R"(field "intervalMs": expected an integer, got a number with a fraction or exponent)"},
      {"exponent id", R"({"datasourceId":1e3})",
       R"(field "datasourceId": expected an integer, got a number with a fraction or exponent)"},
      {"id beyond 64 bits", R"({"datasourceId":9223372036854775808})", R"(field "datasourceId": integer out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseQueryModel(c.json);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), c.want);
  }
  // The third input is a complete object followed by more text, which is refused too. The wording
  // after the prefix is left open.
  for (std::string_view bad : {"", "{", "{\"queryText\":\"a\"} x"}) {
    auto m = ParseQueryModel(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_TRUE(m.error().text().starts_with("invalid JSON: ")) << m.error().text();
  }
}

}  // namespace
}  // namespace plugin
