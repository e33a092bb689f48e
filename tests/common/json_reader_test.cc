/*
 * Checks how JSON is decoded into structs through tables that bind keys to members. decode passes
 * a text to decodeJson, which reaches the readValue overload for Rec; that one hands kRecFields to
 * decodeObject, and the items list leads on to the overload for Item. The JsonPath passed along
 * lets an error name its place, such as items[1].count. Tests that need the parser itself, a table
 * of their own or a prepared buffer call parseJson, parseJsonPadded or decodeObject directly.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace common {
namespace {

struct Item {
  std::string name;
  int64_t count = 0;
};

// Has a member for each kind of value under test, and its defaults show which members a document
// left alone.
struct Rec {
  std::string text;
  bool flag = false;
  int64_t big = 0;
  int32_t small = 0;
  double number = 0;
  std::optional<std::string> id;
  std::vector<std::string> tags;
  std::vector<Item> items;
};

constexpr JsonField<Item> kItemFields[] = {
    jsonField<&Item::name>("name"),
    jsonField<&Item::count>("count"),
};

// Reading the items list needs this overload for its elements; it passes path on so that errors
// inside an element keep their full place.
Result<void> readValue(simdjson::dom::element v, Item& item, const JsonPath& path) {
  return decodeObject(v, kItemFields, item, path);
}

constexpr JsonField<Rec> kRecFields[] = {
    jsonField<&Rec::text>("text"),     jsonField<&Rec::flag>("flag"),   jsonField<&Rec::big>("big"),
    jsonField<&Rec::small>("small"),   jsonField<&Rec::number>("number"), jsonField<&Rec::id>("id"),
    jsonField<&Rec::tags>("tags"),     jsonField<&Rec::items>("items"),
};

Result<void> readValue(simdjson::dom::element v, Rec& rec, const JsonPath& path) {
  return decodeObject(v, kRecFields, rec, path);
}

// Decodes on top of start, so a test can see what a document leaves unchanged. start is a copy:
// the caller's record stays as it was, and a half-filled one is dropped on failure.
Result<Rec> decode(std::string_view json, Rec start = {}) {
  auto ok = decodeJson(json, start);
  if (!ok) return std::unexpected(ok.error());
  return start;
}

TEST(JsonReader, MatchesKeysExactlyOrIgnoringCaseAndLetsTheLastMemberWin) {
  // "TEXT" sets "a" first and the later "text" replaces it with "b". The unknown member is skipped
  // together with everything nested in it.
  auto r = decode(R"({"TEXT":"a","Flag":true,"text":"b","unknown":{"deep":[1,"x",null]},"BIG":7})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->text, "b");
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->big, 7);

  r = decode(R"({"text":"exact","tExT":"folded"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "folded") << "members apply in document order, whichever way they matched";
}

TEST(JsonReader, FoldsKeysAsUnicodeDoesForTheKelvinSignAndLongS) {
  // "\u212A" is the Kelvin sign (folds to k), "\u017F" the long s (folds to s).
  Item item;
  constexpr JsonField<Item> fields[] = {jsonField<&Item::name>("kiss")};
  // The parser owns the document that root points into, so it has to outlive root and must not
  // parse anything else meanwhile.
  simdjson::dom::parser parser;
  auto root = parseJson(parser, "{\"\xE2\x84\xAAi\xC5\xBF\xC5\xBF\":\"yes\"}");
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(decodeObject(*root, fields, item, JsonPath{}).has_value());
  EXPECT_EQ(item.name, "yes");
  EXPECT_FALSE(jsonKeyFoldEquals("k\xC3\xAD", "ki")) << "other non-ASCII letters never fold to ASCII";
  // A key that is only the beginning of the other does not match, whichever of the two is shorter.
  EXPECT_FALSE(jsonKeyFoldEquals("tex", "text"));
  EXPECT_FALSE(jsonKeyFoldEquals("texts", "text"));
}

TEST(JsonReader, NullLeavesScalarsAndEmptiesListsAndOptionals) {
  Rec start;
  start.text = "keep";
  start.big = 5;
  start.flag = true;
  start.id = "old";
  start.tags = {"x"};
  // null is accepted for every kind here, but with two effects: text, big and flag keep their
  // starting values, while id is reset and tags is emptied.
  auto r = decode(R"({"text":null,"big":null,"flag":null,"small":null,"number":null,"id":null,"tags":null})", start);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->text, "keep");
  EXPECT_EQ(r->big, 5);
  EXPECT_TRUE(r->flag);
  EXPECT_FALSE(r->id.has_value());
  EXPECT_TRUE(r->tags.empty());

  // A null document counts as success and changes nothing.
  r = decode("null", start);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "keep");
}

TEST(JsonReader, TellsAnEmptyTextFromAnAbsentOne) {
  auto r = decode(R"({"id":""})");
  ASSERT_TRUE(r.has_value());
  // An optional is needed for this difference: a plain string would be empty in both cases.
  ASSERT_TRUE(r->id.has_value());
  EXPECT_EQ(*r->id, "");
  r = decode(R"({})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->id.has_value());
}

TEST(JsonReader, ReadsListsOfRecordsAndNullElementsAsEmpty) {
  // A null element still takes its place in the list, as an empty text or a default Item, so later
  // elements keep their positions.
  auto r = decode(R"({"tags":["a",null,"c"],"items":[{"name":"x","count":1},null,{"COUNT":3}]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "", "c"}));
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->items[0].name, "x");
  EXPECT_EQ(r->items[1].name, "");
  EXPECT_EQ(r->items[2].count, 3);
}

// The parser keeps a container's length in 24 bits of the entry that opens it and gives 2^24 - 1
// for any more. A list of that many would take seconds to build; writing the stopped count into
// the opening entry of a short one gives the same tape for what is read here.
TEST(JsonReader, CountsListsAndObjectsWhoseStoredLengthStoppedAt24Bits) {
  // The count sits in bits 32 to 55 of the entry. The low 32 bits, which tell where the container
  // ends, must stay intact or walking it would go wrong.
  constexpr uint64_t kCountBits = uint64_t{0xFFFFFF} << 32;
  // Two parsers, because a parser holds one document and a second parse would overwrite the first.
  simdjson::dom::parser listParser;
  simdjson::dom::parser objectParser;
  auto list = parseJson(listParser, "[1,2,3]");
  auto object = parseJson(objectParser, R"({"a":1,"b":2})");
  ASSERT_TRUE(list.has_value() && object.has_value());
  // The container's entry comes right after the root's.
  listParser.doc.tape[1] |= kCountBits;
  objectParser.doc.tape[1] |= kCountBits;
  // Makes sure the changed entries are in effect: unless size() gives the stopped count, the
  // checks below would prove nothing.
  ASSERT_EQ(list->get_array().value_unsafe().size(), 0xFFFFFFu);
  ASSERT_EQ(object->get_object().value_unsafe().size(), 0xFFFFFFu);

  EXPECT_EQ(jsonLength(list->get_array().value_unsafe()), 3u);
  EXPECT_EQ(jsonLength(object->get_object().value_unsafe()), 2u);
  std::vector<int64_t> values;
  // The list reader has to deliver three values as well, rather than trust the stored length.
  ASSERT_TRUE(readValue(*list, values, JsonPath{}).has_value());
  EXPECT_EQ(values, (std::vector<int64_t>{1, 2, 3}));
}

TEST(JsonReader, FailsTheWholeDecodingOnAValueOfTheWrongKindNamingWhere) {
  struct Case {
    const char* name;
    std::string_view json;
    std::string_view want;
  };
  // Whether a number is an integer depends on how it is written, so 1.0 and 1e2 are refused
  // although their values are whole. 9223372036854775808 is INT64_MAX + 1 and would still fit an
  // unsigned 64-bit integer; the 24-digit number fits neither, and both must give the same
  // message. An error at the root has no field to name, so its text starts with what was expected.
  const Case cases[] = {
      {"number for text", R"({"text":5})", R"(field "text": expected a string, got a number)"},
      {"text for boolean", R"({"flag":"true"})", R"(field "flag": expected a boolean, got a string)"},
      {"text for integer", R"({"big":"1"})", R"(field "big": expected an integer, got a string)"},
      {"fraction", R"({"big":1.0})", R"(field "big": expected an integer, got a number with a fraction or exponent)"},
      {"exponent", R"({"big":1e2})", R"(field "big": expected an integer, got a number with a fraction or exponent)"},
      {"above int64", R"({"big":9223372036854775808})", R"(field "big": integer out of range)"},
      {"far above int64", R"({"big":123456789012345678901234})", R"(field "big": integer out of range)"},
      {"below int64", R"({"big":-9223372036854775809})", R"(field "big": integer out of range)"},
      {"above int32", R"({"small":2147483648})", R"(field "small": integer out of range)"},
      {"below int32", R"({"small":-2147483649})", R"(field "small": integer out of range)"},
      {"boolean for float", R"({"number":true})", R"(field "number": expected a number, got a boolean)"},
      {"object for list", R"({"tags":{}})", R"(field "tags": expected an array, got an object)"},
      {"number in list", R"({"tags":["a",2]})", R"(field "tags[1]": expected a string, got a number)"},
      {"nested record", R"({"items":[{},{"count":"x"}]})", R"(field "items[1].count": expected an integer, got a string)"},
      {"list for record", R"({"items":[[]]})", R"(field "items[0]": expected an object, got an array)"},
      {"wrong kind after a good member", R"({"text":"ok","tags":"x"})", R"(field "tags": expected an array, got a string)"},
      {"root is a list", R"([1])", "expected an object, got an array"},
      {"root is text", R"("x")", "expected an object, got a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(JsonReader, AcceptsIntegersAtTheEdgesOfTheirRange) {
  auto r = decode(R"({"big":-9223372036854775808,"small":-2147483648})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->big, INT64_MIN);
  EXPECT_EQ(r->small, INT32_MIN);
  r = decode(R"({"big":9223372036854775807,"small":2147483647})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->big, INT64_MAX);
  EXPECT_EQ(r->small, INT32_MAX);
  // A minus sign before zero has no fraction or exponent, so it still counts as an integer.
  r = decode(R"({"big":-0})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->big, 0);
}

TEST(JsonReader, ReadsWhatGoReadsWhereSimdjsonAloneWouldRefuse) {
  // Go reads invalid UTF-8 and unpaired surrogates as U+FFFD, and integers beyond 64 bits as floats.
  auto r = decode("{\"text\":\"a\xFF" "b\",\"number\":18446744073709551616,\"unknown\":-99999999999999999999}");
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and a double
  // represents it exactly. The huge negative number belongs to no member, yet it must not make the
  // document fail.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->text, "a\xEF\xBF\xBD" "b");
  EXPECT_DOUBLE_EQ(r->number, 18446744073709551616.0);

  r = decode(R"({"text":"\ud800x\udc00 \ud83d\ude00"})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->text, "\xEF\xBF\xBDx\xEF\xBF\xBD \xF0\x9F\x98\x80");

  r = decode("{\"text\":\"\xED\xA0\x80\"}");  // an encoded surrogate is three invalid bytes
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonReader, RefusesMalformedDocumentsAndFloatsBeyondRange) {
  // 1e400 exceeds the largest double, about 1.8e308, and is refused as invalid JSON rather than as
  // an error of the field "number". The last text has a complete object followed by something
  // else.
  for (std::string_view json : {"", "{", R"({"text":"a",})", "{\"number\":1e400}", R"({"a":01})", "{} x"}) {
    SCOPED_TRACE(json);
    auto r = decode(json);
    ASSERT_FALSE(r.has_value());
    // Only the prefix is compared, so the detail after it may vary.
    EXPECT_TRUE(r.error().text().starts_with("invalid JSON: ")) << r.error().text();
  }
}

TEST(JsonReader, ParsesPaddedBuffersInPlace) {
  std::string body;
  reserveJsonPadding(body, 32);
  body = R"({"text":"padded"})";
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of the text, and parsing in place
  // makes no padded copy. The spare room is therefore requested again for the length the body
  // really has.
  reserveJsonPadding(body, body.size());
  simdjson::dom::parser parser;
  auto root = parseJsonPadded(parser, body);
  ASSERT_TRUE(root.has_value());
  Rec rec;
  ASSERT_TRUE(readValue(*root, rec, JsonPath{}).has_value());
  EXPECT_EQ(rec.text, "padded");

  const std::string copy = paddedJsonCopy(body);
  EXPECT_EQ(copy, body);
  // An ordinary string copy promises no spare capacity, so the room behind the text is checked
  // explicitly.
  EXPECT_GE(copy.capacity(), copy.size() + simdjson::SIMDJSON_PADDING);
}

}  // namespace
}  // namespace common
