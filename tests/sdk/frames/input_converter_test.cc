/*
 * Exercises the path of one cell into a frame: the converter is built from one entry per field,
 * each a field type with a conversion function, and a row count. Each set call picks the field's
 * function, turns the caller's cell into a field value and stores it in that field's column. The
 * frame exists from the start with all its rows, so cells may arrive in any order, and takeFrame
 * hands it over at the end.
 */
#include "sdk/frames/input_converter.h"

#include <variant>

#include <gtest/gtest.h>

namespace sdk {
namespace {

// A stand-in for a caller's own cell type, which the frame code knows nothing about.
using Cell = std::variant<std::monostate, double, std::string>;

// Null goes back as std::monostate{}: returning FieldValue() makes GCC 12 with ASan report a
// false "may be used uninitialized".

FieldConverter<Cell> textConverter() {
  // The returned view points into the cell's own string, so it is valid only as long as the cell
  // is. In these tests the cell is a temporary that lives until the set call has returned.
  return {FieldType::NullableString, [](const Cell& c) -> common::Result<FieldValue> {
            if (std::holds_alternative<std::monostate>(c)) return std::monostate{};
            if (const auto* s = std::get_if<std::string>(&c)) return FieldValue(std::string_view(*s));
            return common::fail("unexpected type, expected string");
          }};
}

FieldConverter<Cell> numberConverter() {
  return {FieldType::NullableInt64, [](const Cell& c) -> common::Result<FieldValue> {
            if (std::holds_alternative<std::monostate>(c)) return std::monostate{};
            // The cast cuts off the fraction, so 3.9 is stored as 3.
            if (const auto* d = std::get_if<double>(&c)) return FieldValue(static_cast<int64_t>(*d));
            return common::fail("unexpected type, expected number");
          }};
}

TEST(FrameInputConverter, CreatesTypedUnnamedFieldsOfTheRowCount) {
  // The last field has no function. That is accepted at construction and matters only once a cell
  // is set there.
  FrameInputConverter<Cell> conv({textConverter(), numberConverter(), {FieldType::String, nullptr}}, 4);
  const Frame& f = conv.frame();
  EXPECT_EQ(f.name, "");
  EXPECT_FALSE(f.meta.has_value());
  ASSERT_EQ(f.fields.size(), 3u);
  const FieldType want[] = {FieldType::NullableString, FieldType::NullableInt64, FieldType::String};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.fields[i].name, "");
    EXPECT_EQ(f.fields[i].type(), want[i]);
    EXPECT_EQ(f.fields[i].size(), 4u);
    EXPECT_FALSE(f.fields[i].labels.has_value());
    EXPECT_FALSE(f.fields[i].config.has_value());
  }
  EXPECT_EQ(f.fields[0].values.nullCount(), 4u);
  EXPECT_EQ(f.fields[2].values.nullCount(), 0u);
}

TEST(FrameInputConverter, StoresConvertedCellsAndLeavesUnsetRowsNull) {
  FrameInputConverter<Cell> conv({textConverter(), numberConverter()}, 3);
  ASSERT_TRUE(conv.set(0, 0, Cell(std::string("a"))).has_value());
  ASSERT_TRUE(conv.set(1, 0, Cell(3.9)).has_value());
  ASSERT_TRUE(conv.set(0, 2, Cell(std::string("c"))).has_value());
  // An empty cell goes through the converter and comes back as null. Row 1 is never set and is
  // null from construction, so the two must look the same afterwards.
  ASSERT_TRUE(conv.set(1, 2, Cell()).has_value());
  ASSERT_TRUE(SetFieldNames(conv.frame(), {"s", "n"}).has_value());

  // takeFrame is called on an rvalue because it gives the frame away; the converter isn't used
  // after this.
  const Frame f = std::move(conv).takeFrame();
  EXPECT_EQ(f.fields[0].name, "s");
  EXPECT_EQ(f.fields[0].values.text(0), "a");
  EXPECT_TRUE(f.fields[0].values.isNull(1));
  EXPECT_EQ(f.fields[0].values.text(2), "c");
  EXPECT_EQ(f.fields[1].values.int64(0), 3);
  EXPECT_TRUE(f.fields[1].values.isNull(1));
  EXPECT_TRUE(f.fields[1].values.isNull(2));
}

TEST(FrameInputConverter, ReturnsTheConvertersErrorUnchangedAndStoresNothing) {
  FrameInputConverter<Cell> conv({numberConverter()}, 2);
  // Storing a good value first gives the failed call something it could damage. The later check
  // for 1 would catch a row that was cleared or set to null.
  ASSERT_TRUE(conv.set(0, 1, Cell(1.0)).has_value());
  auto r = conv.set(0, 1, Cell(std::string("x")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unexpected type, expected number");
  EXPECT_EQ(conv.frame().fields[0].values.int64(1), 1);
}

TEST(FrameInputConverter, RefusesIndicesOutOfRangeAndMissingConverters) {
  FrameInputConverter<Cell> conv({numberConverter(), {FieldType::String, nullptr}}, 1);
  struct Case {
    const char* name;
    size_t field;
    size_t row;
    const char* want;
  };
  // Each case has one fault only. The last uses a valid field and row, so nothing but the missing
  // function can stop it.
  const Case kCases[] = {
      {"field", 2, 0, "field index 2 is out of range for a frame of 2 fields"},
      {"row", 0, 1, "row 1 is out of range for a field of length 1"},
      {"no converter for a foreign cell type", 1, 0, "field 1 has no converter"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = conv.set(c.field, c.row, Cell(1.0));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(FrameInputConverter, StoresFieldValueCellsDirectlyWhenThereIsNoConverter) {
  // The cell type is FieldValue itself, so a cell can be stored without conversion. With a foreign
  // cell type the same null function is an error.
  FrameInputConverter<FieldValue> conv({{FieldType::NullableFloat64, nullptr}}, 2);
  ASSERT_TRUE(conv.set(0, 1, FieldValue(0.5)).has_value());
  EXPECT_EQ(conv.frame().fields[0].values.float64(1), 0.5);
  // Skipping conversion does not skip the column's type check: an int64 does not go into a float64
  // field.
  EXPECT_FALSE(conv.set(0, 0, FieldValue(int64_t{1})).has_value()) << "the field's type still holds";
}

}  // namespace
}  // namespace sdk
