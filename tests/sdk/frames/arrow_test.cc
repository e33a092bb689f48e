/*
 * Checks the Arrow file encoder and decoder of data frames against the raw bytes. Frames built in
 * memory go through encode, and ArrowFile then walks the result from its end: trailer, footer,
 * record batch blocks, messages. The describe helpers and structs16 turn what it finds into text
 * and number pairs that tests compare with literal layouts. Round trips feed the bytes to
 * unmarshalArrow and compare frames. Decoder tests start from a good file and alter it, either in
 * place at the same length or by growing one flatbuffer and repairing the lengths that depend on
 * it.
 */
#include "sdk/frames/arrow.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "sdk/frames/fb_probe.h"

namespace sdk {
namespace {

using detail::FbTable;
using detail::fbRoot;
using detail::readLe;

// Slot ids of the Arrow tables, from the format's field order.
enum FooterSlot { kFooterVersion = 0, kFooterSchema = 1, kFooterDictionaries = 2, kFooterBatches = 3 };
// A flatbuffer union takes two slots, a type byte and then the table itself, so the header
// occupies slots 1 and 2 here, and a field's type occupies 2 and 3 below.
enum MessageSlot { kMsgVersion = 0, kMsgHeaderType = 1, kMsgHeader = 2, kMsgBodyLength = 3 };
enum SchemaSlot { kSchemaEndianness = 0, kSchemaFields = 1, kSchemaMetadata = 2 };
// The numbers must match the format, gaps included: slot 4 is the field's dictionary encoding,
// which these tests do not look at, so children sit at 5 and not at 4.
enum FieldSlot { kFieldName = 0, kFieldNullable = 1, kFieldTypeType = 2, kFieldType = 3, kFieldChildren = 5, kFieldMetadata = 6 };
enum BatchSlot { kBatchLength = 0, kBatchNodes = 1, kBatchBuffers = 2, kBatchCompression = 3 };

// Tags of the format's type union. They say which table the field's type slot points to, and so
// how that table's own slots must be read.
constexpr uint8_t kTypeInt = 2, kTypeFloat = 3, kTypeUtf8 = 5, kTypeBool = 6, kTypeTimestamp = 10;
constexpr uint8_t kHeaderSchema = 1, kHeaderRecordBatch = 3;
// The format counts its metadata versions from zero, so version 5 is stored as 4.
constexpr int16_t kV5 = 4;

Time ns(int64_t n) { return Time(std::chrono::nanoseconds(n)); }

// One footer entry for a record batch. The metadata length counts the 8 bytes of marker and length
// in front of the message as well as the flatbuffer, so the body starts at offset + metaLength.
struct Block {
  int64_t offset, metaLength, bodyLength;
};
struct Span {
  int64_t offset, length;
  bool operator==(const Span&) const = default;
};

// A view over an encoded file that owns no bytes: the string given to the constructor must outlive
// this object and the tables taken from it. It expects a well-formed trailer and footer and checks
// neither, so damaged input belongs in unmarshalArrow, not here.
struct ArrowFile {
  std::string_view bytes;
  size_t footerStart = 0;
  FbTable footer;
  std::vector<Block> batches;

  explicit ArrowFile(std::string_view b) : bytes(b) {
    // The file ends with a 4-byte footer length and the 6 bytes of ARROW1. The length therefore
    // sits 10 bytes before the end, and the footer ends where the length begins.
    const auto footerLength = readLe<int32_t>(bytes, bytes.size() - 10);
    footerStart = bytes.size() - 10 - static_cast<size_t>(footerLength);
    footer = fbRoot(bytes.substr(footerStart, static_cast<size_t>(footerLength)));
    if (auto n = footer.vectorSize(kFooterBatches)) {
      for (uint32_t i = 0; i < *n; ++i) {
        // A block is a 24-byte struct: an 8-byte offset, a 4-byte metadata length, 4 bytes of
        // padding and an 8-byte body length. The padding is why the last read is at 16 and not at
        // 12.
        const size_t at = footer.vectorData(kFooterBatches) + 24 * i;
        batches.push_back({readLe<int64_t>(footer.buf, at), readLe<int32_t>(footer.buf, at + 8),
                           readLe<int64_t>(footer.buf, at + 16)});
      }
    }
  }
  // The footer's copy of the schema. The schema message at the front of the file holds another,
  // reached with messageAt(8).
  FbTable schema() const { return *footer.table(kFooterSchema); }
  // The message whose continuation marker is at `offset`.
  FbTable messageAt(size_t offset) const {
    EXPECT_EQ(readLe<uint32_t>(bytes, offset), 0xFFFFFFFFu);
    // Four marker bytes and a 4-byte length come before the flatbuffer, hence the 8. Positions
    // inside the returned table count from the flatbuffer's start, not from the start of the file.
    return fbRoot(bytes.substr(offset + 8, static_cast<size_t>(readLe<int32_t>(bytes, offset + 4))));
  }
  // Turns positions within a message into file positions by pointer difference. This works only
  // for a table whose buffer views the same storage as bytes; a table read from a copy would give
  // a meaningless number.
  size_t messageStart(const FbTable& t) const { return static_cast<size_t>(t.buf.data() - bytes.data()); }
};

// Collects a metadata vector into a sorted map, so the text made from it does not depend on the
// order in the file. An absent vector gives an empty map, and a repeated key keeps its last value.
// Both strings of each pair must be present, since they are dereferenced unchecked.
std::map<std::string, std::string> keyValues(const FbTable& t, int id) {
  std::map<std::string, std::string> out;
  const auto n = t.vectorSize(id);
  for (uint32_t i = 0; n && i < *n; ++i) {
    const FbTable kv = t.tableAt(id, i);
    out[std::string(*kv.string(0))] = std::string(*kv.string(1));
  }
  return out;
}

// A schema as text, to compare its two copies and to state expectations briefly.
std::string describeField(const FbTable& f) {
  std::ostringstream s;
  // A question mark after the name marks a nullable field, so "v?:float2" reads as nullable v with
  // float precision 2, which is double.
  s << f.string(kFieldName).value_or("<none>") << (f.scalar<uint8_t>(kFieldNullable) ? "?" : "") << ":";
  const auto tag = f.scalar<uint8_t>(kFieldTypeType);
  const auto type = f.table(kFieldType);
  switch (tag) {
    // Slot 0 is the bit width and slot 1 the sign flag, so a signed 64-bit column reads "int64s".
    case kTypeInt: s << "int" << type->scalar<int32_t>(0) << (type->scalar<uint8_t>(1) ? "s" : "u"); break;
    case kTypeFloat: s << "float" << type->scalar<int16_t>(0); break;
    case kTypeUtf8: s << "utf8" << (type ? "" : "<missing>"); break;
    case kTypeBool: s << "bool" << (type ? "" : "<missing>"); break;
    case kTypeTimestamp:
      s << "ts" << type->scalar<int16_t>(0) << (type->string(1) ? "tz" : "");
      break;
    default: s << "tag" << int(tag);
  }
  // The format expects a children vector even for flat columns. An empty one prints 0, while an
  // absent one prints 999 and so fails the comparison.
  s << " children=" << f.vectorSize(kFieldChildren).value_or(999);
  for (const auto& [k, v] : keyValues(f, kFieldMetadata)) s << " " << k << "=" << v;
  return s.str();
}

// The first line holds the byte order and the frame's own metadata, and each field follows on a
// line of its own. Zero fields leave just the first line.
std::string describeSchema(const FbTable& schema) {
  std::ostringstream s;
  s << "endianness=" << schema.scalar<int16_t>(kSchemaEndianness);
  for (const auto& [k, v] : keyValues(schema, kSchemaMetadata)) s << " " << k << "=" << v;
  const auto n = schema.vectorSize(kSchemaFields);
  for (uint32_t i = 0; n && i < *n; ++i) s << "\n" << describeField(schema.tableAt(kSchemaFields, i));
  return s.str();
}

// Reads a vector of 16-byte structs as pairs. Field nodes come out as (length, null count) and
// buffers as (offset, length), the offset counted from the start of the batch body.
std::vector<std::pair<int64_t, int64_t>> structs16(const FbTable& t, int id) {
  std::vector<std::pair<int64_t, int64_t>> out;
  const auto n = t.vectorSize(id);
  for (uint32_t i = 0; n && i < *n; ++i) {
    const size_t at = t.vectorData(id) + 16 * i;
    out.emplace_back(readLe<int64_t>(t.buf, at), readLe<int64_t>(t.buf, at + 8));
  }
  return out;
}

// name "f", refId "A": time [t0,t1,t2], v nullable float [1.5,null,2.5], s nullable text ["a",null,"bc"].
Frame workedExample() {
  Frame f;
  f.name = "f";
  f.refId = "A";
  // The references taken below point into the vector, so the room must be reserved first: a
  // reallocation on the second or third emplace_back would leave the earlier ones dangling.
  f.fields.reserve(3);
  auto& t = f.fields.emplace_back("time", FieldType::Time, 3).values;
  auto& v = f.fields.emplace_back("v", FieldType::NullableFloat64, 3).values;
  auto& s = f.fields.emplace_back("s", FieldType::NullableString, 3).values;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.set(i, ns(1'700'000'000'000'000'000 + i)).has_value());
  // Row 1 of v and of s is left unset on purpose and stays null, which gives both columns the
  // validity bits 101.
  EXPECT_TRUE(v.set(0, 1.5).has_value());
  EXPECT_TRUE(v.set(2, 2.5).has_value());
  EXPECT_TRUE(s.set(0, std::string_view("a")).has_value());
  EXPECT_TRUE(s.set(2, std::string_view("bc")).has_value());
  return f;
}

// Every field type, nulls, labels, config and metadata with notices.
Frame allTypes() {
  Frame f;
  f.name = "all types";
  f.refId = "B";
  f.meta.emplace();
  f.meta->executedQueryString = "events | take 4";
  f.meta->custom = R"({"ColumnTypes":["string","dynamic"]})";
  f.meta->notices = {{NoticeSeverity::Warning, "careful"}, {NoticeSeverity::Error, "bad", "https://x", InspectType::Data}};
  const int rows = 4;
  // Builds one field for each of the enum values 0 to 11. The position also picks the extras
  // below, so reordering the types moves labels and config to other columns and changes the golden
  // bytes.
  for (int t = 0; t < 12; ++t) {
    const auto type = static_cast<FieldType>(t);
    Field& field = f.fields.emplace_back(std::string(fieldTypeName(type)), type, rows);
    if (t == 1) field.labels = Labels{{"host", "a<b"}, {"dc", "eu"}};
    // Labels that are set but empty are not the same as no labels, and the round trip has to keep
    // the two apart. The empty config two lines down does the same for config.
    if (t == 2) field.labels = Labels{};
    if (t == 3) field.config = R"({"unit":"ms"})";
    if (t == 4) field.config = "{}";
    for (int r = 0; r < rows; ++r) {
      // Nullable columns keep row 1 null, while the others get a value in every row.
      if (isNullable(type) && r == 1) continue;
      FieldValue v;
      switch (kindOf(type)) {
        // Row 2 is an empty text next to the null in row 1, so a decoder that mixes up the two
        // fails. The accented letter makes byte length and character count differ.
        case ValueKind::Text: v = std::string(r == 2 ? "" : "row " + std::to_string(r) + " é"); break;
        case ValueKind::Json: v = std::string(R"({"row":)" + std::to_string(r) + "}"); break;
        // Row 0 lies about a second before the epoch, so negative times are covered, and the odd
        // 123 nanoseconds would be lost at any coarser unit.
        case ValueKind::Time: v = ns(-1'000'000'123 + r * 1'000'000'000'000LL); break;
        case ValueKind::Int32: v = int32_t{-2147483647 - 1 + r}; break;
        // 9007199254740993 is 2^53 + 1, which a double can not hold, so a detour through floating
        // point would change the value. The factor r - 1 gives a negative, a zero and two positive
        // rows.
        case ValueKind::Int64: v = int64_t{9'007'199'254'740'993LL} * (r - 1); break;
        case ValueKind::Float64: v = r == 3 ? -0.0 : 0.1 * r; break;
        case ValueKind::Bool: v = r % 2 == 0; break;
      }
      EXPECT_TRUE(field.values.set(r, v).has_value());
    }
  }
  return f;
}

// Encodes a frame that is expected to be encodable. A failure is recorded and an empty string
// returned, so the caller goes on; ArrowFile must not be given that empty string.
std::string encode(const Frame& f) {
  auto bytes = marshalArrow(f);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().text());
  return bytes ? *bytes : std::string();
}

TEST(MarshalArrow, LaysOutTheWorkedExampleAsGrafanaReadsIt) {
  const std::string bytes = encode(workedExample());
  const ArrowFile file(bytes);

  EXPECT_EQ(bytes.substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(bytes.substr(bytes.size() - 6), "ARROW1");
  EXPECT_EQ(file.footerStart % 8, 0u);
  // An end-of-stream marker stands between the last message and the footer: the continuation
  // marker followed by a length of zero.
  EXPECT_EQ(bytes.substr(file.footerStart - 8, 8), std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8));
  EXPECT_EQ(file.footer.scalar<int16_t>(kFooterVersion), kV5);
  // The comparison also fails when the vector is absent, because an empty optional does not equal
  // 0. The footer has to carry an empty dictionary list.
  EXPECT_EQ(file.footer.vectorSize(kFooterDictionaries), 0u);

  // The magic takes 6 bytes and is padded to 8, so the first message starts at offset 8 and its
  // length field lies at 12.
  const FbTable schemaMsg = file.messageAt(8);
  EXPECT_EQ(schemaMsg.scalar<int16_t>(kMsgVersion), kV5);
  EXPECT_EQ(schemaMsg.scalar<uint8_t>(kMsgHeaderType), kHeaderSchema);
  EXPECT_EQ(schemaMsg.scalar<int64_t>(kMsgBodyLength), 0);
  EXPECT_EQ(describeSchema(*schemaMsg.table(kMsgHeader)), describeSchema(file.schema()));
  EXPECT_EQ(describeSchema(file.schema()),
            "endianness=0 name=f refId=A\n"
            "time:ts3 children=0 tstype=time\n"
            "v?:float2 children=0 tstype=number\n"
            "s?:utf8 children=0 tstype=string");

  ASSERT_EQ(file.batches.size(), 1u);
  const Block b = file.batches[0];
  const int64_t schemaLength = readLe<int32_t>(bytes, 12);
  // 16 is the padded magic (8) plus the marker and length of the schema message (8). The schema
  // message has no body, so the batch starts right after its metadata.
  EXPECT_EQ(b.offset, 16 + schemaLength) << "the batch follows the schema message";
  EXPECT_EQ(b.offset % 8, 0);
  EXPECT_EQ(b.metaLength % 8, 0);
  EXPECT_EQ(b.metaLength, 8 + readLe<int32_t>(bytes, static_cast<size_t>(b.offset) + 4));
  // The last buffer is the 3 text bytes at 80, and the body is padded from 83 up to the next
  // multiple of 8, which is 88.
  EXPECT_EQ(b.bodyLength, 88);
  EXPECT_EQ(static_cast<size_t>(b.offset + b.metaLength + b.bodyLength), file.footerStart - 8);

  const FbTable msg = file.messageAt(static_cast<size_t>(b.offset));
  EXPECT_EQ(msg.scalar<int16_t>(kMsgVersion), kV5);
  EXPECT_EQ(msg.scalar<uint8_t>(kMsgHeaderType), kHeaderRecordBatch);
  EXPECT_EQ(msg.scalar<int64_t>(kMsgBodyLength), 88);
  const FbTable batch = *msg.table(kMsgHeader);
  EXPECT_EQ(batch.scalar<int64_t>(kBatchLength), 3);
  EXPECT_FALSE(batch.slot(kBatchCompression).has_value());
  using P = std::pair<int64_t, int64_t>;
  // One node per column in field order: time has no nulls, v and s have one null each among three
  // rows.
  EXPECT_EQ(structs16(batch, kBatchNodes), (std::vector<P>{{3, 0}, {3, 1}, {3, 1}}));
  // Time takes an empty bitmap and 3 * 8 = 24 bytes. v takes a 1-byte bitmap at 24, padded so that
  // its values start at 32. s takes a bitmap at 56, four 4-byte offsets at 64 and its text at 80.
  EXPECT_EQ(structs16(batch, kBatchBuffers),
            (std::vector<P>{{0, 0}, {0, 24}, {24, 1}, {32, 24}, {56, 1}, {64, 16}, {80, 3}}));

  const std::string_view body = std::string_view(bytes).substr(static_cast<size_t>(b.offset + b.metaLength), 88);
  EXPECT_EQ(readLe<int64_t>(body, 8), 1'700'000'000'000'000'001);
  // Bits count from the lowest, so rows 0 and 2 present and row 1 null give binary 101, which is
  // 5.
  EXPECT_EQ(body.substr(24, 8), std::string("\x05\0\0\0\0\0\0\0", 8)) << "validity bitmap, zero padded";
  EXPECT_EQ(readLe<double>(body, 32), 1.5);
  EXPECT_EQ(readLe<int64_t>(body, 40), 0) << "a null slot holds zeros";
  EXPECT_EQ(body[56], '\x05');
  // Three rows need four offsets. Row 0 is bytes 0 to 1, the null row 1 repeats its start and is
  // empty, and row 2 is bytes 1 to 3 of "abc".
  EXPECT_EQ((std::vector<int32_t>{readLe<int32_t>(body, 64), readLe<int32_t>(body, 68), readLe<int32_t>(body, 72),
                                  readLe<int32_t>(body, 76)}),
            (std::vector<int32_t>{0, 1, 1, 3}));
  EXPECT_EQ(body.substr(80, 8), std::string("abc\0\0\0\0\0", 8));
}

// A frame without rows or without fields still makes a complete file with schema and footer, and
// it must decode to an equal frame, with its field types and its empty but present meta kept.
TEST(MarshalArrow, WritesNoRecordBatchForZeroRowsOrZeroFields) {
  Frame noRows;
  noRows.name = "n";
  noRows.fields.emplace_back("a", FieldType::NullableString);
  noRows.fields.emplace_back("b", FieldType::Int64);
  Frame noFields;
  noFields.refId = "R";
  noFields.meta.emplace();
  struct Case {
    const char* name;
    Frame frame;
    const char* wantSchema;
  };
  const Case kCases[] = {
      {"zero rows", noRows, "endianness=0 name=n refId=\na?:utf8 children=0 tstype=string\nb:int64s children=0 tstype=number"},
      {"zero fields", noFields, "endianness=0 meta={\"typeVersion\":[0,0]} name= refId=R"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode(c.frame);
    const ArrowFile file(bytes);
    EXPECT_EQ(file.footer.vectorSize(kFooterBatches), 0u) << "present and empty";
    EXPECT_EQ(describeSchema(file.schema()), c.wantSchema);
    const size_t schemaEnd = 16 + static_cast<size_t>(readLe<int32_t>(bytes, 12));
    // 16 + length is the end of the schema message and the marker takes 8 more, so any batch
    // written between them would move the footer.
    EXPECT_EQ(file.footerStart, schemaEnd + 8) << "only the end-of-stream marker between schema and footer";
    auto back = unmarshalArrow(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.frame);
  }
}

TEST(MarshalArrow, WritesMetadataKeysOnlyWhenSet) {
  Frame f;
  f.fields.emplace_back("plain", FieldType::Int32, 1);
  f.fields.emplace_back("empty labels", FieldType::Int32, 1).labels = Labels{};
  f.fields.emplace_back("labels", FieldType::Int32, 1).labels = Labels{{"z", "1"}, {"a", "<2>"}};
  f.fields.emplace_back("empty config", FieldType::Int32, 1).config = "{}";
  Field& both = f.fields.emplace_back("", FieldType::Int32, 1);
  both.labels = Labels{{"k", "v"}};
  both.config = R"({"unit":"s"})";
  f.fields.emplace_back("", FieldType::Int32, 1);  // empty and repeated names stay as they are

  const std::string bytes = encode(f);
  EXPECT_EQ(describeSchema(ArrowFile(bytes).schema()),
            "endianness=0 name= refId=\n"
            "plain:int32s children=0 tstype=number\n"
            "empty labels:int32s children=0 labels={} tstype=number\n"
            "labels:int32s children=0 labels={\"a\":\"\\u003c2\\u003e\",\"z\":\"1\"} tstype=number\n"
            "empty config:int32s children=0 config={} tstype=number\n"
            ":int32s children=0 config={\"unit\":\"s\"} labels={\"k\":\"v\"} tstype=number\n"
            ":int32s children=0 tstype=number");
}

TEST(MarshalArrow, MapsEveryFieldTypeAndWritesBitmapsOnlyForNulls) {
  struct Case {
    const char* name;
    FieldType type;
    FieldValue value;  // stored in row 0 of 10; rows 1..9 stay null or zero
    const char* wantField;
    int64_t wantNulls;
    std::vector<Span> wantBuffers;
  };
  // Ten rows make the sizes easy to follow: a bitmap takes 2 bytes, 8-byte values take 80, and
  // text needs 11 offsets, or 44 bytes. Each buffer starts at the next multiple of 8, so the text
  // after 44 bytes of offsets starts at 48, or at 56 when a bitmap comes first (8 + 44 = 52).
  const Case kCases[] = {
      {"string", FieldType::String, std::string_view("hey"), ":utf8 children=0 tstype=string", 0,
       {{0, 0}, {0, 44}, {48, 3}}},
      {"nullable time", FieldType::NullableTime, ns(5), "?:ts3 children=0 tstype=time", 9, {{0, 2}, {8, 80}}},
      {"int32", FieldType::Int32, int32_t{1}, ":int32s children=0 tstype=number", 0, {{0, 0}, {0, 40}}},
      {"nullable int64", FieldType::NullableInt64, int64_t{1}, "?:int64s children=0 tstype=number", 9,
       {{0, 2}, {8, 80}}},
      {"float64", FieldType::Float64, 1.0, ":float2 children=0 tstype=number", 0, {{0, 0}, {0, 80}}},
      {"nullable bool", FieldType::NullableBool, true, "?:bool children=0 tstype=boolean", 9, {{0, 2}, {8, 2}}},
      // JSON goes as Arrow Binary (type tag 4), which Grafana reads as an "other" field.
      {"nullable json", FieldType::NullableJson, std::string_view("{}"), "?:tag4 children=0 tstype=other", 9,
       {{0, 2}, {8, 44}, {56, 2}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Frame f;
    ASSERT_TRUE(f.fields.emplace_back("", c.type, 10).values.set(0, c.value).has_value());
    const std::string bytes = encode(f);
    const ArrowFile file(bytes);
    EXPECT_EQ(describeField(file.schema().tableAt(kSchemaFields, 0)), c.wantField);
    const FbTable batch = *file.messageAt(static_cast<size_t>(file.batches.at(0).offset)).table(kMsgHeader);
    // One column gives one node. Just row 0 was set, so a nullable column counts 9 nulls, and a
    // column of a type that is not nullable counts none.
    EXPECT_EQ(structs16(batch, kBatchNodes), (std::vector<std::pair<int64_t, int64_t>>{{10, c.wantNulls}}));
    std::vector<Span> buffers;
    for (auto [o, l] : structs16(batch, kBatchBuffers)) buffers.push_back({o, l});
    EXPECT_EQ(buffers, c.wantBuffers);
    if (c.wantNulls > 0) {
      const Block b = file.batches[0];
      // The bitmap is the first buffer of the body. Row 0 is the lowest bit of the first byte, and
      // the second byte covers rows 8 and 9, both null.
      EXPECT_EQ(bytes.substr(static_cast<size_t>(b.offset + b.metaLength), 2), std::string("\x01\x00", 2));
    }
  }
}

// Nothing stops a frame from being built with unequal columns, so the check falls to the encoder,
// which names the first field and the one that differs from it.
TEST(MarshalArrow, RefusesFieldsOfDifferentLengths) {
  Frame f;
  f.fields.emplace_back("a", FieldType::String, 2);
  f.fields.emplace_back("b", FieldType::String, 3);
  auto r = marshalArrow(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "frame has different field lengths, field 0 is len 2 but field 1 is len 3");
}

TEST(ArrowRoundTrip, GivesBackTheSameFrame) {
  Frame big;
  big.name = "big";
  big.fields.reserve(4);
  // The seed is fixed, so each run builds the same 5000 rows and a failure can be repeated.
  std::mt19937 rng(7);
  const size_t rows = 5000;
  auto& text = big.fields.emplace_back("text", FieldType::NullableString, rows).values;
  auto& num = big.fields.emplace_back("num", FieldType::NullableFloat64, rows).values;
  auto& flag = big.fields.emplace_back("flag", FieldType::Bool, rows).values;
  auto& json = big.fields.emplace_back("json", FieldType::NullableJson, rows).values;
  // The bound stops after row 4899, which leaves the last 100 rows of all four columns unset: null
  // in the nullable ones, false in flag. Text lengths run from 0 to 39, so empty texts occur next
  // to nulls.
  for (size_t r = 0; r + 100 < rows; ++r) {  // the last rows of the text column are never stored
    if (rng() % 5 != 0) {
      ASSERT_TRUE(text.set(r, std::string(rng() % 40, 'x')).has_value());
    }
    if (rng() % 3 != 0) {
      ASSERT_TRUE(num.set(r, static_cast<double>(rng())).has_value());
    }
    ASSERT_TRUE(flag.set(r, rng() % 2 == 0).has_value());
    if (r % 7 != 0) {
      ASSERT_TRUE(json.set(r, "{\"n\":\"" + std::to_string(rng() % 1000) + "\"}").has_value());
    }
  }
  Frame nullTimes;
  nullTimes.fields.emplace_back("t", FieldType::NullableTime, 9);  // all null: a zero bitmap
  const Frame kFrames[] = {workedExample(), allTypes(), big, nullTimes};
  for (const Frame& f : kFrames) {
    SCOPED_TRACE(f.name);
    auto back = unmarshalArrow(encode(f));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, f);
  }
}

// Labels travel as JSON, which holds only valid UTF-8: each invalid byte comes back as U+FFFD, as
// Go writes it, while the same bytes in a text column come back as they were. Long-to-wide makes
// such labels from the texts of a long frame (found by fuzzing the round trip).
TEST(ArrowRoundTrip, GivesLabelsBackAsValidUtf8AndTextsAsTheyWere) {
  Frame f;
  auto& field = f.fields.emplace_back("v", FieldType::String, 1);
  field.labels = Labels{{"k\xD7", "\xD7ow 1 \xC3\xA9"}};
  ASSERT_TRUE(field.values.set(0, std::string("\xD7ow 1 \xC3\xA9")).has_value());
  auto back = unmarshalArrow(encode(f));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // \xD7 would begin a two-byte sequence, but the "o" after it is no continuation byte. That
  // single byte becomes the three bytes EF BF BD, while the valid C3 A9 further on stays.
  EXPECT_EQ(back->fields[0].labels, (Labels{{"k\xEF\xBF\xBD", "\xEF\xBF\xBDow 1 \xC3\xA9"}}));
  EXPECT_EQ(back->fields[0].values.text(0), "\xD7ow 1 \xC3\xA9");
}

// The plugin encodes its frames by giving them up, so that each field's buffers go as soon as
// they are written. The bytes must not change, text columns large enough to start with room
// reserved included.
TEST(MarshalArrow, GivingUpTheFrameWritesTheSameBytesAndEmptiesItsFields) {
  Frame large;
  large.name = "large";
  large.fields.reserve(2);
  const size_t rows = 70'000;
  // A row's text is r % 50 bytes long, and two rows out of three stay unset, so the large column
  // mixes nulls, empty texts and longer ones.
  auto& text = large.fields.emplace_back("text", FieldType::NullableString, rows).values;
  auto& num = large.fields.emplace_back("num", FieldType::Int64, rows).values;
  for (size_t r = 0; r < rows; r += 3) {
    ASSERT_TRUE(text.setText(r, std::string(r % 50, 'y')).has_value());
    ASSERT_TRUE(num.setInt64(r, static_cast<int64_t>(r) * -7).has_value());
  }
  Frame frames[] = {workedExample(), allTypes(), large};
  for (Frame& f : frames) {
    SCOPED_TRACE(f.name);
    // This must come before the move below. encode takes a const reference and leaves the frame
    // whole, so it supplies the bytes to compare with.
    const std::string expected = encode(f);
    auto given = marshalArrow(std::move(f));
    ASSERT_TRUE(given.has_value()) << given.error().text();
    EXPECT_EQ(*given, expected);
    for (const Field& field : f.fields) {  // NOLINT(bugprone-use-after-move): emptied on purpose
      EXPECT_EQ(field.values.size(), 0u) << field.name;
      EXPECT_TRUE(field.values.textBytes().empty()) << field.name;
      EXPECT_TRUE(field.values.valueBytes().empty()) << field.name;
    }
  }
}

// Fixed-width rows are stored only as far as they are set: the rows never set (after a resize,
// between sets out of order, regrown after a shrink) must read and encode as zeros, the bytes of
// a column whose every row was written.
TEST(MarshalArrow, WritesRowsNeverSetAsZeros) {
  const FieldType kTypes[] = {FieldType::Int32, FieldType::NullableInt64, FieldType::Time, FieldType::NullableFloat64};
  for (const FieldType type : kTypes) {
    SCOPED_TRACE(std::string(fieldTypeName(type)));
    // Makes a value of the column's own kind from a small integer. The default branch returns the
    // int64_t itself, which serves the nullable Int64 column.
    auto value = [&](int64_t i) -> FieldValue {
      switch (kindOf(type)) {
        case ValueKind::Int32: return static_cast<int32_t>(i);
        case ValueKind::Time: return ns(i);
        case ValueKind::Float64: return static_cast<double>(i);
        default: return i;
      }
    };
    // What a row that was never set should read as: null for a nullable type, and the kind's zero
    // for the others.
    auto zero = [&] { return isNullable(type) ? FieldValue(std::monostate{}) : value(0); };
    Frame sparse, whole;
    Column& s = sparse.fields.emplace_back("v", type, 4).values;
    ASSERT_TRUE(s.set(2, value(7)).has_value());  // rows 0 and 1 before it were never set
    ASSERT_TRUE(s.set(3, value(8)).has_value());
    s.resize(12);
    ASSERT_TRUE(s.set(6, value(9)).has_value());
    ASSERT_TRUE(s.set(5, value(6)).has_value());  // below the last stored row
    s.resize(6);                                   // drops the 9, which must not come back
    s.resize(9);
    // The same column written in full. After the steps above, s holds 7, 8 and 6 in rows 2, 3 and
    // 5 and nothing in the other six, including row 6, whose 9 was cut off by the shrink to 6
    // rows.
    Column& w = whole.fields.emplace_back("v", type, 9).values;
    for (size_t r = 0; r < 9; ++r) ASSERT_TRUE(w.set(r, zero()).has_value());
    for (auto [r, v] : {std::pair{2, 7}, {3, 8}, {5, 6}}) ASSERT_TRUE(w.set(r, value(v)).has_value());
    EXPECT_EQ(s, w);
    EXPECT_EQ(encode(sparse), encode(whole));
    // Appending behind three unset rows shifts the data by three, so the values land in rows 5, 6
    // and 8. The gap in front and the unset tail both have to survive the copy.
    Column joined(type, 3);
    ASSERT_TRUE(joined.appendRows(s).has_value());
    Column expected(type, 3);
    ASSERT_TRUE(expected.appendRows(w).has_value());
    EXPECT_EQ(joined, expected);
  }
}

// A committed file of tests/testdata; ZK_UPDATE_GOLDEN=1 first rewrites it with `bytes`.
std::string testdata(const std::string& name, const std::string& bytes) {
  const std::string path = std::string(ZK_SOURCE_DIR) + "/tests/testdata/" + name;
  // Only the presence of the variable counts, so even the value 0 rewrites the file. The temporary
  // stream closes at the end of its statement, so the read below sees the new content, and a
  // comparison with the same bytes then passes trivially.
  if (std::getenv("ZK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The golden file pins the bytes: encoding must reproduce it, and decoding it must give the
// frame. ZK_UPDATE_GOLDEN=1 rewrites it after a deliberate format change.
TEST(ArrowGolden, EncodesAndDecodesTheCommittedFile) {
  const std::string bytes = encode(allTypes());
  const std::string golden = testdata("frame_all_types.arrow", bytes);
  EXPECT_EQ(bytes, golden);
  auto back = unmarshalArrow(golden);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, allTypes());
}

// Overwrites sizeof(T) bytes at `at`.
template <class T>
std::string patched(std::string bytes, size_t at, T v) {
  // The string is taken by value, so the good file stays intact for the next case. at + sizeof v
  // must not pass the end. memcpy allows unaligned positions and stores the value in the machine's
  // byte order, which has to be little-endian to match the file.
  std::memcpy(bytes.data() + at, &v, sizeof v);
  return bytes;
}

TEST(UnmarshalArrow, RefusesDamagedFilesWithAReason) {
  const std::string good = encode(workedExample());
  const ArrowFile file(good);
  const Block b = file.batches.at(0);
  const FbTable batch = *file.messageAt(static_cast<size_t>(b.offset)).table(kMsgHeader);
  // The tables give positions within their own flatbuffer. The batch message's start, and further
  // down the footer's start, is added to reach the byte to overwrite in the file.
  const size_t batchBase = file.messageStart(batch);
  const size_t nodes = batchBase + batch.vectorData(kBatchNodes);
  const size_t buffers = batchBase + batch.vectorData(kBatchBuffers);
  const size_t body = static_cast<size_t>(b.offset + b.metaLength);
  const size_t footerBlock = file.footerStart + file.footer.vectorData(kFooterBatches);
  const FbTable floatType = *file.schema().tableAt(kSchemaFields, 1).table(kFieldType);
  // slot(0) is the position of the stored precision in the footer's schema. The copy in the schema
  // message stays correct, so the refusal expected below shows that the decoder goes by the
  // footer.
  const size_t precision = file.footerStart + *floatType.slot(0);

  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  // Each case breaks one rule and leaves the rest valid, so the message names the rule. Buffer 3
  // moved to 81 would end at 105 in a body of 88. Buffer 1 grown to 80 still fits the body but
  // runs over buffer 2 at 24. Changing the second text offset from 1 to 2 puts it above the third,
  // which is 1. A body 16 bytes longer reaches 8 bytes into the footer.
  const Case kCases[] = {
      {"empty", "", "file too small"},
      {"stream format", good.substr(8), "not an Arrow file"},
      {"footer length beyond the file", patched(good, good.size() - 10, int32_t{1} << 30), "footer length out of range"},
      {"footer length negative", patched(good, good.size() - 10, int32_t{-8}), "footer length out of range"},
      {"footer flatbuffer garbage", patched(good, file.footerStart, uint32_t{0x7FFFFFF0}), "footer is malformed"},
      {"block offset unaligned", patched(good, footerBlock, int64_t{b.offset + 4}), "record batch block is not 8-byte aligned"},
      {"block into the footer", patched(good, footerBlock + 16, int64_t{b.bodyLength + 16}),
       "record batch block lies outside the file or overlaps another"},
      {"block over the schema", patched(good, footerBlock, int64_t{0}),
       "record batch block lies outside the file or overlaps another"},
      {"node shorter than the batch", patched(good, nodes + 16, int64_t{2}),
       "field node length 2 differs from the batch length 3"},
      {"more nulls than rows", patched(good, nodes + 24, int64_t{4}), "field node has a bad null count"},
      {"buffer past the body", patched(good, buffers + 16 * 3, int64_t{81}),
       "buffer 3 lies outside the record batch body"},
      {"buffers overlapping", patched(good, buffers + 16 * 1 + 8, int64_t{80}),
       "record batch buffers overlap or exceed its body"},
      {"text offsets backwards", patched(good, body + 68, int32_t{2}), "text offsets are out of order or out of range"},
      {"text offset past the data", patched(good, body + 76, int32_t{9}),
       "text offsets are out of order or out of range"},
      {"half precision float", patched(good, precision, int16_t{0}), "only double precision floats are supported"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = unmarshalArrow(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), std::string("can not decode arrow frame: ") + c.want);
  }
}

// Replaces every copy of `from` in the file with `to` padded by JSON white space to the same
// length, so that the flatbuffers stay valid.
std::string replaceJson(std::string bytes, const std::string& from, std::string to) {
  // A longer replacement would lose its end in the resize below, so it is reported here. Shorter
  // ones are filled with spaces, which JSON allows after a value, and the string's stored length
  // stays right.
  EXPECT_LE(to.size(), from.size());
  to.resize(from.size(), ' ');
  size_t found = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1), ++found) {
    bytes.replace(at, from.size(), to);
  }
  // The schema is written twice. A count other than two means that the text was not found as
  // expected and the case would test something else.
  EXPECT_EQ(found, 2u) << "the message schema and the footer schema";
  return bytes;
}

TEST(UnmarshalArrow, ReadsMetadataJsonLikeGrafanaAndRefusesWrongTypes) {
  // The long filler makes the original meta and label JSON long enough for the replacements below
  // to fit in their place.
  const std::string pad(80, 'x');
  Frame f;
  f.meta.emplace();
  f.meta->custom = "\"" + pad + "\"";
  f.fields.emplace_back("v", FieldType::Int64, 1).labels = Labels{{"k", pad}};
  const std::string good = encode(f);
  // The exact text to search for in the file, taken from the functions that write this JSON. If
  // the encoder wrote anything else, the count in replaceJson would fail.
  const std::string metaJson = frameMetaJson(*f.meta);
  const std::string labels = labelsJson(*f.fields[0].labels);

  // Unknown keys are skipped, a missing severity is info, null keeps the default.
  auto lenient = unmarshalArrow(replaceJson(
      good, metaJson, R"({"future":{"a":[1]},"type":null,"notices":[{"text":"t"}],"custom":{"b" : 2}})"));
  ASSERT_TRUE(lenient.has_value()) << lenient.error().text();
  EXPECT_EQ(lenient->meta->notices, (std::vector<Notice>{{NoticeSeverity::Info, "t"}}));
  EXPECT_EQ(lenient->meta->custom, R"({"b":2})");
  EXPECT_EQ(lenient->meta->type, "");

  struct Case {
    const char* name;
    // Refers to metaJson or labels above, which outlive the table of cases.
    const std::string& from;
    const char* to;
    const char* want;
  };
  const Case kCases[] = {
      {"meta not an object", metaJson, "[1]", "frame meta is not a JSON object"},
      {"meta not JSON", metaJson, "{", "frame meta is not a JSON object"},
      {"unknown severity", metaJson, R"({"notices":[{"severity":"fatal"}]})", "unrecognized notice severity fatal"},
      {"numeric severity", metaJson, R"({"notices":[{"severity":1}]})",
       "frame meta notice \"severity\" is not a string"},
      {"inspect as text", metaJson, R"({"notices":[{"inspect":"meta"}]})",
       "frame meta notice \"inspect\" is not a known inspect type"},
      {"typeVersion not a pair", metaJson, R"({"typeVersion":"0.1"})", "frame meta \"typeVersion\" is not a pair"},
      {"query not text", metaJson, R"({"executedQueryString":5})",
       "frame meta \"executedQueryString\" is not a string"},
      {"label not text", labels, R"({"k":1})", "label \"k\" is not a string"},
      {"labels not an object", labels, R"("k")", "field labels are not a JSON object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = unmarshalArrow(replaceJson(good, c.from, c.to));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), std::string("can not decode arrow frame: ") + c.want);
  }
}

// One flatbuffer of a file (the footer, or the metadata of a record batch message), to be
// grown at its end: flatbuffer offsets point forward and a vtable may lie anywhere, so an
// appended copy of a part can take that part's place. Reproduces inputs writers do not make.
struct FlatbufferEdit {
  // Appending may move this string's storage, so a table that views it must not be read after
  // append. Positions that were already copied out stay valid, because existing bytes keep their
  // place.
  std::string fb;

  // Appends `bytes` at a position that is `phase` modulo 8 and returns that position.
  size_t append(std::string_view bytes, size_t phase) {
    while (fb.size() % 8 != phase) fb.push_back('\0');
    const size_t at = fb.size();
    fb += bytes;
    return at;
  }
  // Overwrites bytes already present and does not grow the buffer, so at + sizeof v must lie
  // within it.
  template <class T>
  void put(size_t at, T v) {
    std::memcpy(fb.data() + at, &v, sizeof v);
  }
};

// The footer is the last part before the trailer, so it can grow without moving a message or a
// block. Padding keeps its length a multiple of 8, and the trailer is written anew with the new
// length.
template <class Edit>
std::string editFooter(const std::string& file, Edit edit) {
  const ArrowFile f(file);
  FlatbufferEdit e{file.substr(f.footerStart, file.size() - 10 - f.footerStart)};
  edit(e);
  while (e.fb.size() % 8 != 0) e.fb.push_back('\0');
  const auto length = static_cast<int32_t>(e.fb.size());
  return file.substr(0, f.footerStart) + e.fb + std::string(reinterpret_cast<const char*>(&length), 4) + "ARROW1";
}

// Edits the metadata of the first record batch; its body moves along and its block grows.
template <class Edit>
std::string editBatchMessage(const std::string& file, Edit edit) {
  const ArrowFile f(file);
  const Block b = f.batches.at(0);
  // start is the first byte of the message's flatbuffer, past the marker and the length, which is
  // why the length is read from 4 bytes before it.
  const auto start = static_cast<size_t>(b.offset) + 8;
  const auto length = static_cast<size_t>(readLe<int32_t>(file, start - 4));
  FlatbufferEdit e{file.substr(start, length)};
  edit(e);
  while (e.fb.size() % 8 != 0) e.fb.push_back('\0');
  // Old and new length are both multiples of 8, so the body and the footer behind it move by a
  // multiple of 8 and stay aligned.
  const size_t grown = e.fb.size() - length;
  std::string out = file.substr(0, start) + e.fb + file.substr(start + length);
  // Two lengths have to follow the growth: the one in front of the message, here, and the metadata
  // length in the footer's block, 8 bytes into the struct. The footer itself has moved by grown
  // bytes. The block's offset stays, as the message still starts at the same place; blocks of
  // later batches are not adjusted, so the file should hold one batch.
  out = patched(out, start - 4, static_cast<int32_t>(e.fb.size()));
  return patched(out, f.footerStart + grown + f.footer.vectorData(kFooterBatches) + 8,
                 static_cast<int32_t>(b.metaLength + static_cast<int64_t>(grown)));
}

// Moves the vector of structs at `slot` of `table` to the end, its elements 4 but not 8-byte
// aligned: the verifier checks no more, and these structs hold 8-byte fields.
void misalignStructs(FlatbufferEdit& e, const FbTable& table, int slot, size_t structSize) {
  // at is where the table stores its offset to the vector, and vector is where that vector's count
  // lies. Both are read, and the vector copied, before append can move the storage that table
  // views.
  const size_t at = *table.slot(slot);
  const size_t vector = *table.target(slot);
  const std::string copy = e.fb.substr(vector, 4 + structSize * readLe<uint32_t>(e.fb, vector));
  const size_t moved = e.append(copy, 0);  // the count at 0 modulo 8, the elements at 4
  // A flatbuffer offset counts from the place where it is stored, so the new value is the distance
  // from the field to the copy. The old vector stays behind as unused bytes.
  e.put(at, static_cast<uint32_t>(moved - at));
}

TEST(UnmarshalArrow, ReadsStructVectorsAlignedToFourBytesOnly) {
  const std::string good = encode(workedExample());
  // Finds the batch table afresh in the buffer being edited, so the positions it gives refer to
  // that buffer.
  auto batch = [](const FlatbufferEdit& e) { return *fbRoot(e.fb).table(kMsgHeader); };
  struct Case {
    const char* name;
    std::string bytes;
    bool inFooter;  // else in the record batch message
    int slot;
  };
  const Case kCases[] = {
      {"footer blocks",
       testdata("arrow_unaligned_footer_blocks.arrow",
                editFooter(good, [](FlatbufferEdit& e) { misalignStructs(e, fbRoot(e.fb), kFooterBatches, 24); })),
       true, kFooterBatches},
      {"field nodes", editBatchMessage(good, [&](FlatbufferEdit& e) { misalignStructs(e, batch(e), kBatchNodes, 16); }),
       false, kBatchNodes},
      {"buffers", editBatchMessage(good, [&](FlatbufferEdit& e) { misalignStructs(e, batch(e), kBatchBuffers, 16); }),
       false, kBatchBuffers},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ArrowFile file(c.bytes);
    const FbTable owner =
        c.inFooter ? file.footer : *file.messageAt(static_cast<size_t>(file.batches.at(0).offset)).table(kMsgHeader);
    // Guards the test itself: if the encoder or the stored file changed so that the elements were
    // 8-byte aligned, the decode below would pass without testing anything.
    ASSERT_EQ(owner.vectorData(c.slot) % 8, 4u) << "the input no longer shows the fault";
    auto back = unmarshalArrow(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, workedExample());
  }
}

// The key-value pair of `owner`'s metadata (in `slot`) whose key is `key`.
FbTable keyValue(const FbTable& owner, int slot, std::string_view key) {
  // An absent metadata vector counts as zero entries and ends in the failure below.
  for (uint32_t i = 0; i < owner.vectorSize(slot).value_or(0); ++i) {
    if (const FbTable kv = owner.tableAt(slot, i); kv.string(0) == key) return kv;
  }
  // Something has to be returned, so the failure is recorded and the caller goes on with the owner
  // table.
  ADD_FAILURE() << "no key " << key;
  return owner;
}

// Gives one key-value pair a vtable of its own that lacks its key (part 0) or value (part 1).
void dropKeyValuePart(FlatbufferEdit& e, const FbTable& kv, int part) {
  // A table starts with a signed 32-bit distance to its vtable, which is subtracted from the
  // table's position. Writers may share one vtable among many tables, so it is copied and not
  // changed in place, which could drop the part from other pairs too.
  const size_t vtable = kv.pos - static_cast<size_t>(static_cast<int64_t>(readLe<int32_t>(e.fb, kv.pos)));
  // The first two bytes of a vtable hold its size in bytes, the header included.
  std::string own = e.fb.substr(vtable, readLe<uint16_t>(e.fb, vtable));
  ASSERT_GE(own.size(), 8u);
  // The slots follow a 4-byte header, 2 bytes each: the key's at 4 and the value's at 6. A zero
  // there means that the field is absent.
  std::memset(own.data() + 4 + 2 * part, 0, 2);
  const size_t at = e.append(own, 0);
  // The distance is table position minus vtable position. The copy lies after the table, so the
  // result is negative, which the signed field allows.
  e.put(kv.pos, static_cast<int32_t>(static_cast<int64_t>(kv.pos) - static_cast<int64_t>(at)));
}

// Flatbuffers may leave out any string; the decoder reads an absent key or value as empty, so the
// known keys then apply their own rules to an empty text.
TEST(UnmarshalArrow, ReadsAMissingKeyOrValueAsEmpty) {
  Frame f = workedExample();
  f.meta.emplace();
  f.meta->executedQueryString = "q";
  f.fields[1].labels = Labels{{"k", "v"}};
  f.fields[1].config = R"({"unit":"s"})";
  const std::string good = encode(f);

  enum Part { kKey = 0, kValue = 1 };
  // Edits the footer's schema alone, as that is the copy the decoder reads; the schema message
  // keeps the complete pair.
  auto without = [&](int field, const char* key, Part part) {  // field -1: the schema's own metadata
    return editFooter(good, [&](FlatbufferEdit& e) {
      const FbTable schema = *fbRoot(e.fb).table(kFooterSchema);
      dropKeyValuePart(e, field < 0 ? keyValue(schema, kSchemaMetadata, key)
                                    : keyValue(schema.tableAt(kSchemaFields, static_cast<size_t>(field)),
                                               kFieldMetadata, key),
                       part);
    });
  };
  const std::string fixture = testdata("arrow_key_value_without_value.arrow", without(-1, "meta", kValue));
  // Makes sure that the stored file still lacks the value; otherwise the first case would no
  // longer cover an absent string.
  ASSERT_FALSE(keyValue(ArrowFile(fixture).schema(), kSchemaMetadata, "meta").slot(kValue).has_value())
      << "the input no longer shows the fault";
  struct Case {
    const char* name;
    std::string bytes;
    // Left empty in the cases that set wantError. Calling an empty std::function throws, so the
    // loop has to leave such a case before it reaches the call.
    std::function<void(Frame&)> want;  // how the decoded frame differs from `f`
    const char* wantError = nullptr;
  };
  // An empty text is no JSON object, so meta and labels without a value are refused, while name,
  // refId and config simply become empty. A pair without its key matches no known key, so the
  // frame decodes as if that entry had not been written.
  const Case kCases[] = {
      {"meta without value", fixture, {}, "frame meta is not a JSON object"},
      {"labels without value", without(1, "labels", kValue), {}, "field labels are not a JSON object"},
      {"name without value", without(-1, "name", kValue), [](Frame& w) { w.name = ""; }},
      {"refId without value", without(-1, "refId", kValue), [](Frame& w) { w.refId = ""; }},
      {"config without value", without(1, "config", kValue), [](Frame& w) { w.fields[1].config = ""; }},
      {"meta without key", without(-1, "meta", kKey), [](Frame& w) { w.meta.reset(); }},
      {"labels without key", without(1, "labels", kKey), [](Frame& w) { w.fields[1].labels.reset(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = unmarshalArrow(c.bytes);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), std::string("can not decode arrow frame: ") + c.wantError);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    Frame want = f;
    c.want(want);
    EXPECT_EQ(*r, want);
  }
}

TEST(UnmarshalArrow, NeverCrashesOnTruncatedOrCorruptedInput) {
  const std::string good = encode(allTypes());
  // Tries each proper prefix, from the empty one to the file short of its last byte. The whole
  // file is left out because it decodes.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(unmarshalArrow(std::string_view(good).substr(0, n)).has_value()) << n;
  }
  // Random byte damage either fails cleanly or decodes; the sanitizer builds catch the rest.
  std::mt19937 rng(42);
  // The fixed seed makes the 3000 damaged inputs the same on each run. One to four bytes are
  // overwritten at random places; a hit in text or padding may leave the file decodable, so
  // neither result is asserted.
  for (int i = 0; i < 3000; ++i) {
    std::string bad = good;
    for (unsigned k = 0, n = 1 + rng() % 4; k < n; ++k) {
      bad[rng() % bad.size()] = static_cast<char>(rng());
    }
    (void)unmarshalArrow(bad);
    // An input at an odd address must not matter either.
    (void)unmarshalArrow(std::string_view(" " + bad).substr(1));
  }
}

}  // namespace
}  // namespace sdk
