#include "sdk/frames/column.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace sdk {
namespace {

size_t widthOf(ValueKind k) {
  switch (k) {
    case ValueKind::Int32: return 4;
    case ValueKind::Time:
    case ValueKind::Int64:
    case ValueKind::Float64: return 8;
    case ValueKind::Text:
    case ValueKind::Json:
    case ValueKind::Bool: return 0;
  }
  return 0;
}

// 8 rows need 1 byte and 9 rows need 2. Adding the remainder separately cannot overflow, as
// rounding up with rows + 7 could.
size_t bitmapBytes(size_t rows) { return rows / 8 + (rows % 8 != 0); }

// rows * width, saturated: on 32-bit targets the product can wrap, and a wrapped size would
// make a short buffer; a saturated one makes the vector fail like any allocation that is too big.
size_t scaledSize(size_t rows, size_t width) {
  return rows > std::numeric_limits<size_t>::max() / width ? std::numeric_limits<size_t>::max() : rows * width;
}

// Row 10 is bit 2 of byte 1. The index is not checked.
template <class Bytes>
bool getBit(const Bytes& bits, size_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

template <class Bytes>
void putBit(Bytes& bits, size_t i, bool on) {
  const auto mask = static_cast<uint8_t>(1u << (i % 8));
  if (on) {
    bits[i / 8] |= mask;
  } else {
    bits[i / 8] &= static_cast<uint8_t>(~mask);
  }
}

// Bits past `rows` are cleared so that a later grow starts from zero (= null / false).
template <class Bytes>
void resizeBits(Bytes& bits, size_t rows) {
  // For 10 rows this keeps 2 bytes and masks the last with 3, leaving bits 0 and 1. The guard also
  // protects the empty case, where back() would be undefined.
  bits.resize(bitmapBytes(rows), 0);
  if (rows % 8 != 0) bits.back() &= static_cast<uint8_t>((1u << (rows % 8)) - 1);
}

// Appends the first `srcBits` bits of `src` after the first `dstBits` bits of `dst`.
template <class Bytes>
void appendBits(Bytes& dst, size_t dstBits, const Bytes& src, size_t srcBits) {
  resizeBits(dst, dstBits);
  const size_t shift = dstBits % 8;
  if (shift == 0) {
    dst.insert(dst.end(), src.begin(), src.begin() + static_cast<std::ptrdiff_t>(bitmapBytes(srcBits)));
  } else {
    // Each source byte spans the last, partly filled byte and the next one.
    for (size_t i = 0; i < bitmapBytes(srcBits); ++i) {
      dst.back() |= static_cast<uint8_t>(src[i] << shift);
      dst.push_back(static_cast<uint8_t>(src[i] >> (8 - shift)));
    }
  }
  resizeBits(dst, dstBits + srcBits);
}

// Rows past the stored values read as zero.
template <class T, class Bytes>
T load(const Bytes& bytes, size_t row) {
  T v{};
  if (row < bytes.size() / sizeof(T)) std::memcpy(&v, bytes.data() + row * sizeof(T), sizeof(T));
  return v;
}

// Stores row `row`'s value, first lengthening the stored values to it: rows between the last
// stored one and `row` become zeros, the row itself is written at once, so a fill in row order
// touches each byte once.
template <class T, class Bytes>
void store(Bytes& bytes, size_t row, T v) {
  const size_t at = row * sizeof(T);
  if (at >= bytes.size()) [[likely]] {
    const size_t stored = bytes.size();
    bytes.resize(at + sizeof(T));  // new bytes left as they are: all of them are written next
    std::memset(bytes.data() + stored, 0, at - stored);
  }
  std::memcpy(bytes.data() + at, &v, sizeof(T));
}

}  // namespace

size_t valueWidth(FieldType t) { return widthOf(kindOf(t)); }

std::string_view fieldTypeName(FieldType t) {
  static constexpr std::string_view kNames[] = {
      "string", "nullable string", "time",    "nullable time",    "int32", "nullable int32",
      "int64",  "nullable int64",  "float64", "nullable float64", "bool",  "nullable bool",
      "json",   "nullable json",
  };
  return kNames[static_cast<size_t>(t)];
}

// Text bytes reserved per row for large text columns: grown from empty instead, their first MiB
// would come from the heap page by page and be copied at every doubling. Only the pages written
// become resident, so a generous guess costs address space, not memory.
constexpr size_t kTextBytesPerRowGuess = 16;

Column::Column(FieldType type, size_t rows) : type_(type) {
  reserve(rows);
  offsets_.push_back(0);
  resize(rows);
}

// The type is tested first because validity_ is empty for non-nullable columns.
bool Column::isNull(size_t row) const { return isNullable(type_) && !getBit(validity_, row); }

std::string_view Column::text(size_t row) const {
  // Rows past the last stored one have no offsets to read.
  if (row >= textRowsStored()) return {};
  const auto begin = static_cast<size_t>(offsets_[row]);
  return std::string_view(text_).substr(begin, static_cast<size_t>(offsets_[row + 1]) - begin);
}

Time Column::time(size_t row) const { return Time(std::chrono::nanoseconds(load<int64_t>(values_, row))); }
int32_t Column::int32(size_t row) const { return load<int32_t>(values_, row); }
int64_t Column::int64(size_t row) const { return load<int64_t>(values_, row); }
double Column::float64(size_t row) const { return load<double>(values_, row); }
bool Column::boolean(size_t row) const { return getBit(values_, row); }

FieldValue Column::value(size_t row) const {
  if (isNull(row)) return std::monostate{};
  switch (kindOf(type_)) {
    case ValueKind::Text:
    case ValueKind::Json: return text(row);
    case ValueKind::Time: return time(row);
    case ValueKind::Int32: return int32(row);
    case ValueKind::Int64: return int64(row);
    case ValueKind::Float64: return float64(row);
    case ValueKind::Bool: return boolean(row);
  }
  return std::monostate{};
}

// Counts only real changes, so storing null twice in a row adds one null, not two. The encoder
// relies on the count to decide whether to write the bitmap at all.
void Column::setValid(size_t row, bool valid) {
  if (!isNullable(type_)) return;
  const bool was = getBit(validity_, row);
  if (was == valid) return;
  putBit(validity_, row, valid);
  if (valid) {
    --nullCount_;
  } else {
    ++nullCount_;
  }
}

namespace {
// Failures kept out of line, so that the checks before every stored value stay small enough for
// the compiler to inline.
[[gnu::cold, gnu::noinline]] common::Result<void> rowOutOfRange(size_t row, size_t rows) {
  return common::fail("row " + std::to_string(row) + " is out of range for a field of length " +
                      std::to_string(rows));
}

[[gnu::cold, gnu::noinline]] common::Result<void> textTooLarge() {
  return common::fail("can not store text: a field's text is limited to 2 GiB");
}
}  // namespace

common::Result<void> Column::checkRow(size_t row) const {
  if (row < rows_) [[likely]] return {};
  return rowOutOfRange(row, rows_);
}

common::Result<void> Column::typeMismatch(std::string_view valueType) const {
  return common::fail("can not store a " + std::string(valueType) + " value in a field of type " +
                      std::string(fieldTypeName(type_)));
}

common::Result<void> Column::storeText(size_t row, std::string_view s) {
  const size_t stored = textRowsStored();
  const size_t oldLen = row < stored ? text(row).size() : 0;
  // Limits the net growth; the first test keeps the subtraction from wrapping when the text
  // shrinks. With 2147483640 bytes stored, replacing 2 bytes by 9 grows by 7 and just fits, while
  // replacing them by 10 fails.
  if (s.size() > oldLen &&
      s.size() - oldLen > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - text_.size()) [[unlikely]] {
    return textTooLarge();
  }
  // With offsets 0, 2, 3 and "xy" stored at row 4, the offsets first become 0, 2, 3, 3, 3 and then
  // get a final 5. Rows 2 and 3 are thereby stored as empty.
  if (row >= stored) [[likely]] {
    // Rows between the last stored one and `row` are empty: their offsets repeat.
    if (row > stored) offsets_.resize(row + 1, offsets_.back());
    text_.append(s);
    offsets_.push_back(static_cast<int32_t>(text_.size()));
    return {};
  }
  return rewriteText(row, s, oldLen);
}

[[gnu::noinline]] common::Result<void> Column::rewriteText(size_t row, std::string_view s, size_t oldLen) {
  // Rewriting a stored row moves the text after it; rare (overwrites, out-of-order sets).
  const auto begin = static_cast<size_t>(offsets_[row]);
  text_.replace(begin, oldLen, s);
  // Negative when the text shrinks. Replacing "ab" by "abcd" in row 0 turns offsets 0, 2, 3 into
  // 0, 4, 5; the row's own start stays. storeText() has already checked the limit, so the shifted
  // offsets fit.
  const auto delta = static_cast<int32_t>(static_cast<int64_t>(s.size()) - static_cast<int64_t>(oldLen));
  if (delta != 0) {
    for (size_t i = row + 1; i < offsets_.size(); ++i) offsets_[i] += delta;
  }
  return {};
}

common::Result<void> Column::setNull(size_t row) {
  if (auto r = checkRow(row); !r) return r;
  if (!isNullable(type_)) {
    return common::fail("can not store null in a field of type " + std::string(fieldTypeName(type_)));
  }
  // Null slots hold zero bytes, and null text takes no bytes.
  const ValueKind kind = kindOf(type_);
  if (storesText(type_)) {
    if (row < textRowsStored() && !text(row).empty()) {
      if (auto r = storeText(row, {}); !r) return r;
    }
  } else if (kind == ValueKind::Bool) {
    putBit(values_, row, false);
  } else if (const size_t width = widthOf(kind); row < values_.size() / width) {
    std::memset(values_.data() + row * width, 0, width);
  }
  setValid(row, false);
  return {};
}

common::Result<void> Column::setText(size_t row, std::string_view s) {
  if (auto r = checkRow(row); !r) return r;
  if (!storesText(type_)) return typeMismatch("string");
  if (auto r = storeText(row, s); !r) return r;
  setValid(row, true);
  return {};
}

// `kind` is passed beside T because Time and Int64 share int64_t and T alone could not tell them
// apart. T must be as wide as widthOf(kind).
template <class T>
common::Result<void> Column::setFixed(size_t row, ValueKind kind, std::string_view valueType, T v) {
  if (auto r = checkRow(row); !r) return r;
  if (kindOf(type_) != kind) return typeMismatch(valueType);
  store<T>(values_, row, v);
  setValid(row, true);
  return {};
}

common::Result<void> Column::setTime(size_t row, Time t) {
  return setFixed<int64_t>(row, ValueKind::Time, "time", t.time_since_epoch().count());
}
common::Result<void> Column::setInt32(size_t row, int32_t v) { return setFixed(row, ValueKind::Int32, "int32", v); }
common::Result<void> Column::setInt64(size_t row, int64_t v) { return setFixed(row, ValueKind::Int64, "int64", v); }
common::Result<void> Column::setFloat64(size_t row, double v) {
  return setFixed(row, ValueKind::Float64, "float64", v);
}

common::Result<void> Column::setBool(size_t row, bool v) {
  if (auto r = checkRow(row); !r) return r;
  if (kindOf(type_) != ValueKind::Bool) return typeMismatch("bool");
  putBit(values_, row, v);
  setValid(row, true);
  return {};
}

// One overload per alternative gives each an exact match. Without the one for bool, for example, a
// bool would silently convert to another number type.
common::Result<void> Column::set(size_t row, const FieldValue& v) {
  struct Store {
    Column& c;
    size_t row;
    common::Result<void> operator()(std::monostate) const { return c.setNull(row); }
    common::Result<void> operator()(std::string_view s) const { return c.setText(row, s); }
    common::Result<void> operator()(const std::string& s) const { return c.setText(row, s); }
    common::Result<void> operator()(Time t) const { return c.setTime(row, t); }
    common::Result<void> operator()(int32_t x) const { return c.setInt32(row, x); }
    common::Result<void> operator()(int64_t x) const { return c.setInt64(row, x); }
    common::Result<void> operator()(double x) const { return c.setFloat64(row, x); }
    common::Result<void> operator()(bool x) const { return c.setBool(row, x); }
  };
  return std::visit(Store{*this, row}, v);
}

// The row has to exist before set() accepts it. On failure the second resize() takes it away
// again, together with the null it added to the count.
common::Result<void> Column::append(const FieldValue& v) {
  resize(rows_ + 1);
  auto r = set(rows_ - 1, v);
  if (!r) resize(rows_ - 1);
  return r;
}

void Column::resize(size_t rows) {
  const ValueKind kind = kindOf(type_);
  if (isNullable(type_)) {
    if (rows < rows_) {
      for (size_t i = rows; i < rows_; ++i) nullCount_ -= !getBit(validity_, i);
    } else {
      nullCount_ += rows - rows_;
    }
    resizeBits(validity_, rows);
  }
  if (storesText(type_)) {
    if (rows < textRowsStored()) {
      offsets_.resize(rows + 1);
      text_.resize(static_cast<size_t>(offsets_.back()));
    }
  } else if (kind == ValueKind::Bool) {
    resizeBits(values_, rows);
  } else if (const size_t bytes = scaledSize(rows, widthOf(kind)); bytes < values_.size()) {
    values_.resize(bytes);
  } else if (bytes > values_.capacity()) {
    // Room as a resize would make it (new rows are stored when set, and read as zero until then),
    // growing geometrically for columns lengthened a part at a time.
    values_.reserve(std::max(bytes, std::min(2 * values_.capacity(), values_.max_size())));
  }
  rows_ = rows;
}

void Column::reserve(size_t rows) {
  const ValueKind kind = kindOf(type_);
  if (isNullable(type_)) validity_.reserve(bitmapBytes(rows));
  if (storesText(type_)) {
    offsets_.reserve(rows + 1);
    if (rows >= common::memory::kHugePageBytes / kTextBytesPerRowGuess && rows <= SIZE_MAX / kTextBytesPerRowGuess / 4)
      text_.reserve(rows * kTextBytesPerRowGuess);
  } else if (kind == ValueKind::Bool) {
    values_.reserve(bitmapBytes(rows));
  } else {
    values_.reserve(scaledSize(rows, widthOf(kind)));
  }
}

common::Result<void> Column::appendRows(const Column& other) {
  if (other.type_ != type_) return typeMismatch(fieldTypeName(other.type_));
  const ValueKind kind = kindOf(type_);
  if (storesText(type_)) {
    if (other.text_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - text_.size()) {
      return textTooLarge();
    }
    // Rows after the last stored one are empty: their offsets repeat.
    offsets_.resize(rows_ + 1, offsets_.back());
    const int32_t base = offsets_.back();
    offsets_.reserve(offsets_.size() + other.textRowsStored());
    for (size_t i = 1; i < other.offsets_.size(); ++i) offsets_.push_back(base + other.offsets_[i]);
    text_.append(other.text_);
  } else if (kind == ValueKind::Bool) {
    appendBits(values_, rows_, other.values_, other.rows_);
  } else if (!other.values_.empty()) {
    // This column's rows after its last stored value are zeros before the other's follow.
    values_.resize(scaledSize(rows_, widthOf(kind)), 0);
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
  }
  if (isNullable(type_)) appendBits(validity_, rows_, other.validity_, other.rows_);
  rows_ += other.rows_;
  nullCount_ += other.nullCount_;
  return {};
}

bool operator==(const Column& a, const Column& b) {
  if (a.type() != b.type() || a.size() != b.size() || a.nullCount() != b.nullCount()) return false;
  const ValueKind kind = kindOf(a.type());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.isNull(i) != b.isNull(i)) return false;
    if (a.isNull(i)) continue;
    bool same = true;
    switch (kind) {
      case ValueKind::Text:
      case ValueKind::Json: same = a.text(i) == b.text(i); break;
      case ValueKind::Time:
      case ValueKind::Int64: same = a.int64(i) == b.int64(i); break;
      case ValueKind::Int32: same = a.int32(i) == b.int32(i); break;
      case ValueKind::Float64:
        same = std::bit_cast<uint64_t>(a.float64(i)) == std::bit_cast<uint64_t>(b.float64(i));
        break;
      case ValueKind::Bool: same = a.boolean(i) == b.boolean(i); break;
    }
    if (!same) return false;
  }
  return true;
}

}  // namespace sdk
