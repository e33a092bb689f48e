#pragma once
// Cells of a result table: read-only views into a parsed results body, which the CellRows they
// come from keep alive (cell_rows.h). A cell is null, a boolean, a number (a 64-bit float), a
// text, a list or an object.
//   for (CellValue cell : row) if (cell.kind() == CellKind::String) use(cell.asString());
// Immutable; share freely while the CellRows that the cells come from live. Copying a
// CellValue, Row, CellList or CellObject copies a small view, never the data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"

namespace plugin {

enum class CellKind : uint8_t { Null, Bool, Number, String, List, Object };

class CellValue;
struct CellMember;
template <class T>
class CellRange;
using CellList = CellRange<CellValue>;
using CellObject = CellRange<CellMember>;

namespace internal {
struct CellAccess;
}  // namespace internal

namespace detail {
// Same size and alignment as the parser's element, array and iterator views on every target.
struct CellView {
  alignas(void*) std::byte bytes[2 * sizeof(void*)];
};
}  // namespace detail

class CellValue {
 public:
  // A null cell.
  CellValue();

  CellKind kind() const;
  bool isNull() const { return kind() == CellKind::Null; }
  // The boolean; false for any other kind.
  bool asBool() const;
  // The number as a 64-bit float (integers beyond 2^53 rounded); 0 for any other kind.
  double asNumber() const;
  // The text (UTF-8, may hold NUL bytes); empty for any other kind. Valid while the storage lives.
  std::string_view asString() const;
  // The elements; empty for any other kind.
  CellList asList() const;
  // The members; empty for any other kind.
  CellObject asObject() const;

 private:
  friend struct internal::CellAccess;
  explicit CellValue(detail::CellView view) : view_(view) {}
  detail::CellView view_;
};

// One member of an object cell.
struct CellMember {
  std::string_view key;
  CellValue value;
};

// A forward iterator over the elements of a list (CellValue) or the members of an object
// (CellMember).
template <class T>
class CellIterator {
 public:
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  T operator*() const;
  CellIterator& operator++();
  CellIterator operator++(int) {
    CellIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CellIterator& other) const;

 private:
  template <class>
  friend class CellRange;
  friend struct internal::CellAccess;
  detail::CellView view_;
};
extern template class CellIterator<CellValue>;
extern template class CellIterator<CellMember>;

// The elements of a JSON list (CellList: CellValue, in order) or the members of a JSON object
// (CellObject: CellMember, in document order; a repeated key comes again, as JSON text allows,
// while appendCellJson keeps only the last, as a map would).
template <class T>
class CellRange {
 public:
  using Iterator = CellIterator<T>;

  // An empty list or object.
  CellRange();

  // O(1) below 2^24 - 1 entries; larger ones are counted one by one.
  size_t size() const;
  bool empty() const { return begin() == end(); }
  Iterator begin() const;
  Iterator end() const;

 private:
  friend struct internal::CellAccess;
  detail::CellView view_;
};
extern template class CellRange<CellValue>;
extern template class CellRange<CellMember>;

// The cells of one result row, in column order. A null row in the body is an empty row.
using Row = CellList;

// Appends the cell as compact, HTML-safe JSON (numbers as 64-bit floats in their shortest form).
void appendCellJson(std::string& out, const CellValue& cell);
// Writes the cell as one JSON value.
void writeCellJson(common::JsonWriter& writer, const CellValue& cell);

// The name of the cell's kind in error texts (%T): "bool", "float64", "string"; "null", "list"
// and "object" for the rest.
std::string_view cellTypeName(const CellValue& cell);
// The cell in plain text form (%v): text unchanged, true/false, a number in its shortest decimal
// form (exponent form below 1e-4 and from 1e21 on: 1e-05, 1e+21), null as "null", lists and
// objects as compact JSON. Texts longer than 1 KiB are cut there (on a character boundary) and end
// with "...", so a huge cell cannot flood an error text.
std::string cellValueText(const CellValue& cell);

}  // namespace plugin
