#pragma once
// The typed values of one data frame field, stored the way Arrow lays them out: fixed-width
// values in one byte buffer, booleans and validity as LSB-first bitmaps, text as one byte buffer
// plus 32-bit offsets. No cell owns heap memory, and encoding a column is a copy.
//   sdk::Column c(sdk::FieldType::NullableInt64, 3); c.set(1, int64_t{7}); c.int64(1) == 7
// Not thread-safe while written; const access may be shared.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/memory/large_allocator.h"

namespace sdk {

// The field types a frame can hold; each value type comes plain and nullable.
enum class FieldType : uint8_t {
  String,
  NullableString,
  Time,
  NullableTime,
  Int32,
  NullableInt32,
  Int64,
  NullableInt64,
  Float64,
  NullableFloat64,
  Bool,
  NullableBool,
  Json,  // JSON text per row (Grafana's "other" fields), stored like text
  NullableJson,
};

// The value type of a field type, without its nullability.
enum class ValueKind : uint8_t { Text, Time, Int32, Int64, Float64, Bool, Json };

constexpr bool isNullable(FieldType t) { return (static_cast<uint8_t>(t) & 1) != 0; }
constexpr ValueKind kindOf(FieldType t) { return static_cast<ValueKind>(static_cast<uint8_t>(t) >> 1); }
// Text and JSON fields keep their rows as text bytes and offsets.
constexpr bool storesText(FieldType t) { return kindOf(t) == ValueKind::Text || kindOf(t) == ValueKind::Json; }
constexpr FieldType fieldTypeOf(ValueKind k, bool nullable) {
  return static_cast<FieldType>((static_cast<uint8_t>(k) << 1) | (nullable ? 1 : 0));
}
// Bytes per row of a fixed-width type (time, int32, int64, float64); 0 for text, JSON and bool.
size_t valueWidth(FieldType t);
// Lower-case name for messages, e.g. "nullable int64".
std::string_view fieldTypeName(FieldType t);

// An instant as nanoseconds since the Unix epoch (UTC), the precision frames carry.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// One cell for storing or reading. std::monostate is null. Text may come as a view (stored by
// copying, so a converter can hand out a view into its input without allocating) or owned.
// Integer alternatives are distinct: pass int32_t{..} or int64_t{..} explicitly.
using FieldValue = std::variant<std::monostate, std::string_view, std::string, Time, int32_t, int64_t, double, bool>;

class Column {
 public:
  // `rows` entries, all null for nullable types and zero / "" / false otherwise.
  explicit Column(FieldType type = FieldType::String, size_t rows = 0);

  FieldType type() const { return type_; }
  size_t size() const { return rows_; }
  size_t nullCount() const { return nullCount_; }
  bool isNull(size_t row) const;

  // Readers; the row must be < size() and the kind must match the column's. A null row reads
  // as zero, "" or false.
  std::string_view text(size_t row) const;
  Time time(size_t row) const;
  int32_t int32(size_t row) const;
  int64_t int64(size_t row) const;
  double float64(size_t row) const;
  bool boolean(size_t row) const;
  // The row as a FieldValue (text as a view into this column, valid until it is changed).
  FieldValue value(size_t row) const;

  // Stores `v` at `row` (< size()). Fails, changing nothing, when the value's type does not fit
  // the column, when null goes into a non-nullable column or text would pass Arrow's 2 GiB limit.
  common::Result<void> set(size_t row, const FieldValue& v);
  // The same for one value type, for filling a column without a FieldValue per cell.
  common::Result<void> setNull(size_t row);
  common::Result<void> setText(size_t row, std::string_view s);
  common::Result<void> setTime(size_t row, Time t);
  common::Result<void> setInt32(size_t row, int32_t v);
  common::Result<void> setInt64(size_t row, int64_t v);
  common::Result<void> setFloat64(size_t row, double v);
  common::Result<void> setBool(size_t row, bool v);
  // Grows by one row holding `v`; fails like set, leaving the column unchanged.
  common::Result<void> append(const FieldValue& v);
  // Grows or shrinks to `rows`; new rows are null (nullable) or zero / "" / false. Growing writes
  // nothing for fixed-width values: their rows are stored as they are set (see valueBytes).
  void resize(size_t rows);
  // Room for `rows` rows without moving, and for a text column a guess at their text.
  void reserve(size_t rows);
  // Appends the rows of `other`, a column of the same type, after this one's; for columns filled
  // in pieces on several threads. Fails, changing nothing, for another type or when the text
  // would pass Arrow's 2 GiB limit.
  common::Result<void> appendRows(const Column& other);

  // Arrow buffers, for encoding. Validity: LSB-first, 1 = valid, ceil(size/8) bytes, empty for
  // non-nullable columns. Fixed-width values: little-endian, valueWidth() bytes for each of the
  // first valueRowsStored() rows (later rows are zero); booleans: ceil(size/8) bytes of bits.
  // Text: offsets of the first textRowsStored() rows plus one (later rows are empty, so their
  // offsets repeat the last one) and the text bytes.
  std::span<const uint8_t> validityBits() const { return validity_; }
  std::span<const uint8_t> valueBytes() const { return values_; }
  std::span<const int32_t> textOffsets() const { return offsets_; }
  std::string_view textBytes() const { return text_; }
  size_t textRowsStored() const { return offsets_.size() - 1; }
  size_t valueRowsStored() const { return valueWidth(type_) ? values_.size() / valueWidth(type_) : 0; }

 private:
  void setValid(size_t row, bool valid);
  common::Result<void> checkRow(size_t row) const;
  common::Result<void> typeMismatch(std::string_view valueType) const;
  template <class T>
  common::Result<void> setFixed(size_t row, ValueKind kind, std::string_view valueType, T v);
  common::Result<void> storeText(size_t row, std::string_view s);
  common::Result<void> rewriteText(size_t row, std::string_view s, size_t oldLen);

  FieldType type_;
  size_t rows_ = 0;
  size_t nullCount_ = 0;
  // Columns of large results are large buffers written once; see common/memory/large_allocator.h.
  template <class T>
  using Buffer = common::memory::LargeVector<T>;
  Buffer<uint8_t> validity_;  // nullable columns only
  // Fixed-width values of the rows up to the last one stored, or boolean bits. Lengthened by
  // store() without the vector's zero-fill, since the bytes are written right after.
  common::memory::UnzeroedLargeVector<uint8_t> values_;
  Buffer<int32_t> offsets_;   // text: rows stored + 1 entries, starting at 0
  common::memory::LargeString text_;
};

// Same type, length, nulls and values (floats compared by bits, so NaN equals NaN).
bool operator==(const Column& a, const Column& b);

}  // namespace sdk
