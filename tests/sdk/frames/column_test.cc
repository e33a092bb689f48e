/*
 * Exercises a typed column from both sides: through set, append, resize and appendRows on the way
 * in, and through row values, null counts and the raw byte views on the way out. The raw views are
 * checked as strictly as the values, since joined columns have to match whole ones byte for byte.
 * Several tests run a table of cases under SCOPED_TRACE, so a failure names the case that broke.
 */
#include "sdk/frames/column.h"

#include <cmath>

#include <gtest/gtest.h>

namespace sdk {
namespace {

Time ns(int64_t n) { return Time(std::chrono::nanoseconds(n)); }

TEST(Column, StartsNullWhenNullableAndZeroOtherwise) {
  struct Case {
    const char* name;
    FieldType type;
    size_t wantNulls;
  };
  const Case kCases[] = {
      {"nullable string", FieldType::NullableString, 3}, {"string", FieldType::String, 0},
      {"nullable time", FieldType::NullableTime, 3},     {"int32", FieldType::Int32, 0},
      {"nullable bool", FieldType::NullableBool, 3},     {"float64", FieldType::Float64, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Column col(c.type, 3);
    EXPECT_EQ(col.size(), 3u);
    EXPECT_EQ(col.nullCount(), c.wantNulls);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(col.isNull(i), c.wantNulls > 0);
      // Alternative 0 of the variant stands for null, so rows of a non-nullable column must
      // already read as a real value before anything is set.
      if (c.wantNulls == 0) {
        EXPECT_NE(col.value(i).index(), 0u);
      }
    }
  }
}

TEST(Column, StoresAndReadsBackEveryValueType) {
  struct Case {
    const char* name;
    FieldType type;
    FieldValue value;
  };
  // The int64 case needs more than 32 bits, so a store that narrowed it would read back a
  // different number.
  const Case kCases[] = {
      {"owned text", FieldType::NullableString, std::string("owned")},
      {"viewed text", FieldType::String, std::string_view("viewed")},
      {"time", FieldType::NullableTime, ns(-1'500'000'000)},
      {"int32", FieldType::NullableInt32, int32_t{-7}},
      {"int64", FieldType::Int64, int64_t{1} << 40},
      {"float64", FieldType::NullableFloat64, 2.5},
      {"bool", FieldType::NullableBool, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Row 9 lies past the first eight rows, so for nullable types its validity bit falls in the
    // second byte.
    Column col(c.type, 10);
    ASSERT_TRUE(col.set(9, c.value).has_value());
    const FieldValue back = col.value(9);
    // Text comes back as a string_view even when an owning string was set. Comparing the two
    // variants directly would fail on the differing alternatives, so the characters are compared
    // instead.
    if (const auto* s = std::get_if<std::string>(&c.value)) {
      EXPECT_EQ(std::get<std::string_view>(back), *s);
    } else {
      EXPECT_EQ(back, c.value);
    }
    // Only row 9 was set: the other nine of a nullable column stay null, while a non-nullable one
    // never counts any.
    EXPECT_EQ(col.nullCount(), isNullable(c.type) ? 9u : 0u);
  }
}

TEST(Column, RefusesValuesThatDoNotFitWithoutChangingAnything) {
  struct Case {
    const char* name;
    FieldType type;
    FieldValue value;
    const char* want;
  };
  // The check goes by type, not by magnitude: an int64 of 1 would fit in 32 bits and is still
  // refused.
  const Case kCases[] = {
      {"int64 into int32", FieldType::NullableInt32, int64_t{1},
       "can not store a int64 value in a field of type nullable int32"},
      {"text into time", FieldType::Time, std::string_view("x"), "can not store a string value in a field of type time"},
      {"null into text", FieldType::String, std::monostate{}, "can not store null in a field of type string"},
      {"double into bool", FieldType::NullableBool, 1.0, "can not store a float64 value in a field of type nullable bool"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Column col(c.type, 2);
    // This copy is compared after the failed set and again after the failed append, so a call that
    // grew the column or wrote part of a value before refusing would be noticed.
    const Column before = col;
    auto r = col.set(1, c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(col, before);
    EXPECT_FALSE(col.append(c.value).has_value());
    EXPECT_EQ(col, before);
  }
  // Valid rows are 0 and 1, so 2 is the first index refused; set does not grow a column, append
  // does.
  Column col(FieldType::Int64, 2);
  auto r = col.set(2, int64_t{1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "row 2 is out of range for a field of length 2");
}

TEST(Column, KeepsTheNullCountThroughSetsOverwritesAndResizes) {
  Column col(FieldType::NullableFloat64, 4);
  ASSERT_TRUE(col.set(1, 1.0).has_value());
  // Overwriting a present value must not lower the count a second time: it goes from 4 to 3 on the
  // first set and stays at 3.
  ASSERT_TRUE(col.set(1, 2.0).has_value());
  EXPECT_EQ(col.nullCount(), 3u);
  ASSERT_TRUE(col.set(1, std::monostate{}).has_value());
  EXPECT_EQ(col.nullCount(), 4u);
  EXPECT_EQ(col.float64(1), 0.0) << "a null slot holds zero bytes";
  ASSERT_TRUE(col.set(3, 3.0).has_value());
  // Rows 0, 1 and 2 are null and row 3 holds 3.0. Cutting to two rows drops one null and one
  // value, which leaves 2 nulls.
  col.resize(2);
  EXPECT_EQ(col.nullCount(), 2u);
  // Row 3 was present before the shrink and shares a validity byte with rows 0 and 1, so a stale
  // bit there would bring it back as non-null.
  col.resize(12);
  EXPECT_EQ(col.nullCount(), 12u);
  EXPECT_TRUE(col.isNull(3)) << "rows regrown after a shrink start null again";
  // One bit per row: 12 rows take two bytes.
  EXPECT_EQ(col.validityBits().size(), 2u);
}

TEST(Column, TextRowsMayBeSetInAnyOrderAndOverwritten) {
  Column col(FieldType::NullableString, 6);
  ASSERT_TRUE(col.set(2, std::string_view("cc")).has_value());
  ASSERT_TRUE(col.set(4, std::string_view("eeee")).has_value());
  ASSERT_TRUE(col.set(0, std::string_view("a")).has_value());        // before stored rows
  ASSERT_TRUE(col.set(2, std::string_view("")).has_value());         // shrink in the middle
  ASSERT_TRUE(col.set(4, std::string_view("EEEEEEE")).has_value());  // grow the last
  // Row 3 was skipped when row 4 was set and is null already, so this must leave the count as it
  // is.
  ASSERT_TRUE(col.set(3, std::monostate{}).has_value());
  const std::vector<std::string_view> want = {"a", "", "", "", "EEEEEEE", ""};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(col.text(i), want[i]) << i;
  EXPECT_EQ(col.nullCount(), 3u);  // rows 1, 3 and 5; row 2 is present and empty
  EXPECT_FALSE(col.isNull(2));
  // Replaced text leaves no gaps: the bytes of "cc" and "eeee" are gone, and later rows have moved
  // to close or open the space.
  EXPECT_EQ(col.textBytes(), "aEEEEEEE");
  // Row 5 was never set, so storage ends after row 4 although the column has six rows.
  EXPECT_EQ(col.textRowsStored(), 5u);
  const std::vector<int32_t> offsets(col.textOffsets().begin(), col.textOffsets().end());
  // Row i spans offsets i to i+1, so five stored rows need six offsets. Row 0 is 0 to 1, rows 1 to
  // 3 are empty at 1, and row 4 is 1 to 8.
  EXPECT_EQ(offsets, (std::vector<int32_t>{0, 1, 1, 1, 1, 8}));
}

TEST(Column, PacksBooleansAndValidityLsbFirst) {
  Column col(FieldType::NullableBool, 10);
  ASSERT_TRUE(col.set(0, true).has_value());
  ASSERT_TRUE(col.set(2, false).has_value());
  ASSERT_TRUE(col.set(9, true).has_value());
  // Rows 0 and 2 give 1 + 4 = 0x05; row 9 is bit 1 of the second byte, 0x02.
  EXPECT_EQ(std::vector<uint8_t>(col.validityBits().begin(), col.validityBits().end()),
            (std::vector<uint8_t>{0x05, 0x02}));
  // Row 2 is valid but false, so it has a validity bit and no value bit.
  EXPECT_EQ(std::vector<uint8_t>(col.valueBytes().begin(), col.valueBytes().end()),
            (std::vector<uint8_t>{0x01, 0x02}));
}

TEST(Column, ComparesFloatsByBitsSoNaNRoundTripsEqual) {
  Column a(FieldType::Float64, 1);
  Column b(FieldType::Float64, 1);
  ASSERT_TRUE(a.set(0, std::nan("")).has_value());
  ASSERT_TRUE(b.set(0, std::nan("")).has_value());
  // NaN is unequal to itself under ==, so this holds only when the stored bits are compared.
  EXPECT_EQ(a, b);
  ASSERT_TRUE(b.set(0, -0.0).has_value());
  // 0.0 == -0.0 as doubles, but the sign bit differs from that of a fresh zero row.
  EXPECT_NE(Column(FieldType::Float64, 1), b);
}

// A column filled in two pieces and joined must be the column filled whole, down to the bytes
// Arrow encodes, whatever the pieces' lengths do to the bitmaps' byte boundaries.
TEST(Column, AppendedRowsGiveTheColumnFilledWhole) {
  // The value depends only on the type and the row's index in the whole column, so a piece
  // starting at row 13 gets what the whole column has there. Nullable types have nulls at rows 1,
  // 4, 7 and so on, and text lengths cycle from 0 to 3 to include empty strings.
  auto valueAt = [](FieldType type, size_t i) -> FieldValue {
    if (isNullable(type) && i % 3 == 1) return std::monostate{};
    switch (kindOf(type)) {
      case ValueKind::Text: return std::string(i % 4, static_cast<char>('a' + i % 26));
      case ValueKind::Json: return "{\"n\":\"" + std::string(i % 3, 'x') + "\"}";
      case ValueKind::Time: return ns(static_cast<int64_t>(i) * 1000 - 7);
      case ValueKind::Int32: return static_cast<int32_t>(i) - 5;
      case ValueKind::Int64: return static_cast<int64_t>(i) << 33;
      case ValueKind::Float64: return static_cast<double>(i) / 3;
      case ValueKind::Bool: return i % 5 < 2;
    }
    return std::monostate{};
  };
  auto filled = [&](FieldType type, size_t from, size_t to) {
    Column c(type, to - from);
    for (size_t i = from; i < to; ++i) EXPECT_TRUE(c.set(i - from, valueAt(type, i)).has_value());
    return c;
  };
  const FieldType kTypes[] = {FieldType::NullableString, FieldType::String, FieldType::NullableBool,
                              FieldType::Bool,           FieldType::NullableInt64, FieldType::Time,
                              FieldType::NullableInt32,  FieldType::Float64,       FieldType::NullableJson};
  for (const FieldType type : kTypes) {
    // Lengths 3 and 13 end inside a bitmap byte, 8 ends on a boundary and 0 is an empty piece.
    // With 3+5 the tail exactly completes the first byte; with 3+11 its bits must be shifted
    // across bytes.
    for (const size_t head : {0, 3, 8, 13}) {
      for (const size_t tail : {0, 5, 8, 11}) {
        SCOPED_TRACE(std::string(fieldTypeName(type)) + " " + std::to_string(head) + "+" + std::to_string(tail));
        Column joined = filled(type, 0, head);
        ASSERT_TRUE(joined.appendRows(filled(type, head, head + tail)).has_value());
        const Column whole = filled(type, 0, head + tail);
        EXPECT_EQ(joined, whole);
        auto bytes = [](std::span<const uint8_t> s) { return std::vector<uint8_t>(s.begin(), s.end()); };
        EXPECT_EQ(bytes(joined.validityBits()), bytes(whole.validityBits()));
        EXPECT_EQ(bytes(joined.valueBytes()), bytes(whole.valueBytes()));
        EXPECT_EQ(joined.textBytes(), whole.textBytes());
        // Writing i + 1 on the left keeps the bound from wrapping around when there are no offsets
        // at all.
        for (size_t i = 0; i + 1 < joined.textOffsets().size(); ++i) {
          EXPECT_EQ(joined.text(i), whole.text(i)) << i;
        }
      }
    }
  }
  // The types must match exactly: non-null strings are refused by a nullable string column, and
  // its length stays 1.
  Column text(FieldType::NullableString, 1);
  EXPECT_EQ(text.appendRows(Column(FieldType::String, 2)).error().text(),
            "can not store a string value in a field of type nullable string");
  EXPECT_EQ(text.size(), 1u);
}

}  // namespace
}  // namespace sdk
