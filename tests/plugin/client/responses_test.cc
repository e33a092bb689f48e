/*
 * Checks how the service's JSON answers are decoded and how an error record is turned into text.
 * Decoding ignores unknown keys and refuses values of the wrong kind; a bare null decodes to an
 * empty record.
 */
#include "plugin/client/responses.h"

#include <gtest/gtest.h>

namespace plugin {
namespace {

TEST(ErrorResponse, RendersQuotedFieldsInBraces) {
  struct Case {
    const char* name;
    ErrorResponse record;
    const char* want;
  };
  // An empty argument is kept as "", so [""] and [] stay distinct. The last case expects the byte
  // 0xff as the four characters \xff.
  const Case cases[] = {
      {"all set", {"E1", "down", {"a", "b"}}, R"({"E1" "down" ["a" "b"]})"},
      {"all empty", {}, R"({"" "" []})"},
      {"one empty argument", {"E1", "m", {""}}, R"({"E1" "m" [""]})"},
      {"escapes", {"E\"1", "line\nnext\\", {"tab\there"}}, R"({"E\"1" "line\nnext\\" ["tab\there"]})"},
      {"non-ASCII printable kept, bad UTF-8 as hex", {"É", "\xff", {}}, R"({"É" "\xff" []})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderErrorResponse(c.record), c.want);
  }
}

TEST(ErrorResponse, DecodesKnownKeysAndRefusesWrongKinds) {
  // The null argument becomes an empty string instead of being dropped, so later arguments keep
  // their positions.
  auto r = decodeErrorResponse(R"({"error_code":"E1","Error_Message":"m","error_message_args":["x",null],"other":1})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ErrorCode, "E1");
  EXPECT_EQ(r->Message, "m");  // keys also match ignoring letter case
  EXPECT_EQ(r->MessageArgs, (std::vector<std::string>{"x", ""}));
  auto null = decodeErrorResponse("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(renderErrorResponse(*null), R"({"" "" []})");
  // Empty input is an error although null is not, and an array is refused even when empty.
  for (const char* bad : {"", "plain text", R"({"error_code":5})", R"({"error_message_args":"x"})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeErrorResponse(bad));
  }
}

TEST(QueryResponse, TellsAnAbsentIdFromAnEmptyOneAndRefusesNonIntegerCounts) {
  // A missing id and a null id both leave QueryId unset, while "" sets it. The client depends on
  // this: it fails without an id but polls with an empty one.
  auto absent = decodeQueryResponse(R"({"state":"RUNNING"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->QueryId);
  auto null = decodeQueryResponse(R"({"queryId":null})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->QueryId);
  auto empty = decodeQueryResponse(R"({"queryId":""})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->QueryId);
  EXPECT_EQ(*empty->QueryId, "");
  auto full = decodeQueryResponse(R"({"queryId":"q","state":"ERROR","error_code":"E","error_message":"m",
      "error_message_args":["a"],"result_count":3,"rows_read":-4,"duration_ms":5,"read_progress":6,"write_progress":7})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->State, "ERROR");
  EXPECT_EQ(full->ErrorMessageArgs, std::vector<std::string>{"a"});
  EXPECT_EQ(full->RowsRead, -4);
  EXPECT_EQ(full->WriteProgress, 7);
  // 1e3 is refused although its value is whole, and 9223372036854775808 is one more than a signed
  // 64-bit integer holds. Negative counts such as -4 above are accepted.
  for (const char* bad : {R"({"result_count":1.5})", R"({"rows_read":1e3})", R"({"duration_ms":9223372036854775808})",
                          R"({"queryId":5})", R"({"state":true})", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeQueryResponse(bad));
  }
  auto nothing = decodeQueryResponse("null");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->QueryId);
}

}  // namespace
}  // namespace plugin
