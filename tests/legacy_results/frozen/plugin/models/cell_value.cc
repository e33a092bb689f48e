/*
 * Reads parsed JSON through small opaque views and writes it back as text. Accessors and iterators
 * turn a view into simdjson's own type, ask it, and wrap lists, objects and elements as views
 * again, so the parsed document has to outlive them. Default-made cells, lists and objects view
 * one constant document shared by the process, which also marks null rows. Text goes out either as
 * complete JSON, with repeated keys reduced to the last, or as a shortened plain form.
 */
#include "plugin/models/cell_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unordered_map>

#include "common/json_reader.h"
#include "plugin/models/internal/cell_document.h"
#include "plugin/models/internal/simdjson_layout.h"

namespace plugin {

using internal::CellAccess;

namespace {

namespace dom = simdjson::dom;

using internal::simdjson_layout::fromCellView;
using internal::simdjson_layout::toCellView;

// Default cells, lists and objects view this document, so every view is valid to read.
struct Defaults {
  Defaults() {
    dom::parser parser;
    const std::string json = "[null,[],{}]";
    dom::element root;
    if (parser.parse_into_document(doc, json).get(root)) std::abort();  // a constant: cannot fail
    dom::array all = root.get_array().value_unsafe();
    // The three reads walk the constant in step, so its order of null, list, object has to match
    // the order of the fields.
    auto it = all.begin();
    null = *it;
    list = (*++it).get_array().value_unsafe();
    object = (*++it).get_object().value_unsafe();
  }
  Defaults(const Defaults&) = delete;  // the views point at this very document
  Defaults& operator=(const Defaults&) = delete;

  dom::document doc;
  dom::element null;
  dom::array list;
  dom::object object;
};

const Defaults& defaults() {
  // Built on first use and then shared. Having a single instance matters: isNullRow compares
  // against the view of this very list.
  static const Defaults d;
  return d;
}

constexpr size_t kMaxValueText = 1024;

// Cuts `text` to at most kMaxValueText bytes without splitting a UTF-8 sequence.
std::string cutText(std::string text) {
  if (text.size() <= kMaxValueText) return text;
  // text[end] is the first byte to be dropped. While it is a continuation byte the cut would split
  // a character, so it moves back: with a three-byte character starting at 1023 the cut goes from
  // 1024 to 1023. The dots come on top, so a result can reach 1027 bytes.
  size_t end = kMaxValueText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
  return text;
}

// Shortest decimal text of a float, in exponent form below 1e-4 and from 1e21 on. The plain form
// is built from the shortest digits (1.8446744073709552e19 gives 18446744073709552000), which
// std::to_chars in fixed form does not promise: it prefers the exact digits when as short.
std::string numberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. Both
  // forms below are built from these digits.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = s.find('e');
  int exponent = 0;
  // from_chars rejects a leading plus, so it is stepped over; a minus is left for it to read.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exponent);
  if (d != 0 && (exponent < -4 || exponent >= 21)) return std::string(s);
  std::string out;
  std::string digits;
  for (char c : s.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
    else if (c == '-') out += c;
  // The sign is already in `out`, so negative zero gives "-0".
  if (d == 0) return out + "0";
  // 0.0015 arrives as 1.5e-03: digits "15" and exponent -3 give two zeros after the point, then
  // the digits.
  if (exponent < 0) return out + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  // Count of digits before the point. 1234.5 has digits "12345" and exponent 3, so four go before
  // it; 1.5e+20 has only two digits for 21 places and is padded with 19 zeros.
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

void appendJson(std::string& out, dom::element e);

// `first` belongs to the caller and changes only when a member is written, so skipped duplicates
// leave no stray comma.
void appendMember(std::string& out, bool& first, std::string_view key, dom::element value) {
  if (!first) out += ',';
  first = false;
  common::appendJsonString(out, key);
  out += ':';
  appendJson(out, value);
}

void appendObjectJson(std::string& out, dom::object object) {
  // A key that comes again replaces the earlier member, so only its last occurrence is written.
  // Objects are mostly small with distinct keys: those are checked on a copy of their keys.
  constexpr size_t kSmall = 16;
  const size_t n = object.size();
  out += '{';
  bool first = true;
  // This bound also keeps the fixed arrays from overflowing.
  if (n <= kSmall) {
    // Plain arrays left uninitialised: clearing them costs more than the check on most objects.
    const char* keyData[kSmall];
    size_t keySize[kSmall];
    bool later[kSmall];  // the key comes again further on
    size_t count = 0;
    for (dom::key_value_pair m : object) {
      keyData[count] = m.key.data();
      keySize[count++] = m.key.size();
    }
    for (size_t i = 0; i < count; ++i) {
      later[i] = false;
      // Compares each key with those after it and stops at the first match, at most 120 pairs for
      // 16 keys. {"a":1,"b":2,"a":3} marks the first "a" and is written as {"b":2,"a":3}.
      for (size_t j = i + 1; j < count && !later[i]; ++j)
        later[i] = keySize[i] == keySize[j] && std::memcmp(keyData[i], keyData[j], keySize[i]) == 0;
    }
    size_t i = 0;
    for (dom::key_value_pair m : object)
      if (!later[i++]) appendMember(out, first, m.key, m.value);
  } else {
    std::unordered_map<std::string_view, size_t> last;
    size_t i = 0;
    // Later positions overwrite earlier ones. The second pass counts in the same order, so a
    // member is written only at its key's last position.
    for (dom::key_value_pair m : object) last[m.key] = i++;
    i = 0;
    for (dom::key_value_pair m : object)
      if (last[m.key] == i++) appendMember(out, first, m.key, m.value);
  }
  out += '}';
}

// Calls itself once per nesting level. The value_unsafe reads skip the error check, which holds
// only because the switch has already matched the type.
void appendJson(std::string& out, dom::element e) {
  switch (e.type()) {
    case dom::element_type::NULL_VALUE: out += "null"; return;
    case dom::element_type::BOOL: out += e.get_bool().value_unsafe() ? "true" : "false"; return;
    case dom::element_type::INT64:
    case dom::element_type::UINT64: {
      // Integers up to 2^53 read back unchanged as doubles, so their digits are the double's
      // shortest form; larger ones are written as the double they become.
      constexpr int64_t kExact = int64_t{1} << 53;
      int64_t n = 0;
      // An unsigned value beyond int64 fails get_int64 and takes the double branch too.
      // 9007199254740993, which is 2^53 + 1, becomes the double 9007199254740992.
      if (e.get_int64().get(n) == simdjson::SUCCESS && n >= -kExact && n <= kExact) {
        common::appendJsonInteger(out, n);
      } else {
        common::appendJsonNumber(out, e.get_double().value_unsafe());
      }
      return;
    }
    case dom::element_type::DOUBLE: common::appendJsonNumber(out, e.get_double().value_unsafe()); return;
    case dom::element_type::STRING: common::appendJsonString(out, e.get_string().value_unsafe()); return;
    case dom::element_type::ARRAY: {
      const dom::array items = e.get_array().value_unsafe();
      out += '[';
      bool first = true;
      for (dom::element item : items) {
        if (!first) out += ',';
        first = false;
        appendJson(out, item);
      }
      out += ']';
      return;
    }
    case dom::element_type::OBJECT: {
      const dom::object members = e.get_object().value_unsafe();
      appendObjectJson(out, members);
      return;
    }
  }
}

}  // namespace

CellList CellAccess::list(dom::array a) {
  CellList l;
  l.view_ = toCellView(a);
  return l;
}

CellObject CellAccess::object(dom::object o) {
  CellObject obj;
  obj.view_ = toCellView(o);
  return obj;
}

// Tells a null row by identity, not by being empty: a default list holds exactly these bytes,
// while a [] from a body views its own document.
bool CellAccess::isNullRow(const CellList& row) {
  const detail::CellView empty = toCellView(defaults().list);
  return std::memcmp(&row.view_, &empty, sizeof empty) == 0;
}

CellValue::CellValue() : view_(toCellView(defaults().null)) {}

CellKind CellValue::kind() const {
  switch (CellAccess::element(*this).type()) {
    case dom::element_type::NULL_VALUE: return CellKind::Null;
    case dom::element_type::BOOL: return CellKind::Bool;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return CellKind::Number;
    case dom::element_type::STRING: return CellKind::String;
    case dom::element_type::ARRAY: return CellKind::List;
    case dom::element_type::OBJECT: return CellKind::Object;
  }
  return CellKind::Null;
}

// A cell of another kind is not an error here or in the accessors below: get returns an error code
// and the fallback is used. Check kind() first where false and "not a bool" must differ.
bool CellValue::asBool() const {
  bool b = false;
  return CellAccess::element(*this).get(b) ? false : b;
}

// Integers are converted as well, so those beyond 2^53 may be rounded.
double CellValue::asNumber() const {
  double d = 0;
  return CellAccess::element(*this).get(d) ? 0 : d;
}

// The text is a view into the parsed document, not a copy.
std::string_view CellValue::asString() const {
  std::string_view s;
  return CellAccess::element(*this).get(s) ? std::string_view() : s;
}

// The fallback for another kind is the default list, which isNullRow also takes for a null row.
CellList CellValue::asList() const {
  dom::array a;
  return CellAccess::element(*this).get(a) ? CellList() : CellAccess::list(a);
}

CellObject CellValue::asObject() const {
  dom::object o;
  return CellAccess::element(*this).get(o) ? CellObject() : CellAccess::object(o);
}

namespace {
// The parser's views behind each cell range and its iterator.
template <class T>
using DomRange = std::conditional_t<std::is_same_v<T, CellValue>, dom::array, dom::object>;
template <class T>
using DomIterator = typename DomRange<T>::iterator;
}  // namespace

template <class T>
T CellIterator<T>::operator*() const {
  const auto it = fromCellView<DomIterator<T>>(view_);
  if constexpr (std::is_same_v<T, CellValue>)
    return CellAccess::value(*it);
  else
    return CellMember{it.key(), CellAccess::value(it.value())};
}

template <class T>
CellIterator<T>& CellIterator<T>::operator++() {
  // The increment works on a rebuilt copy, so the result has to be stored back in the view.
  auto it = fromCellView<DomIterator<T>>(view_);
  view_ = toCellView(++it);
  return *this;
}

// Meaningful only for two iterators of the same range.
template <class T>
bool CellIterator<T>::operator==(const CellIterator& other) const {
  return fromCellView<DomIterator<T>>(view_) == fromCellView<DomIterator<T>>(other.view_);
}

template <class T>
CellRange<T>::CellRange() {
  // The view must hold the simdjson type that begin, end and size will read it back as, so lists
  // and objects need different defaults.
  if constexpr (std::is_same_v<T, CellValue>)
    view_ = toCellView(defaults().list);
  else
    view_ = toCellView(defaults().object);
}

template <class T>
size_t CellRange<T>::size() const {
  return common::jsonLength(fromCellView<DomRange<T>>(view_));
}

template <class T>
typename CellRange<T>::Iterator CellRange<T>::begin() const {
  Iterator it;
  it.view_ = toCellView(fromCellView<DomRange<T>>(view_).begin());
  return it;
}

template <class T>
typename CellRange<T>::Iterator CellRange<T>::end() const {
  Iterator it;
  it.view_ = toCellView(fromCellView<DomRange<T>>(view_).end());
  return it;
}

// The member bodies are defined in this source file, so other sources can link only against the
// types instantiated here.
template class CellIterator<CellValue>;
template class CellIterator<CellMember>;
template class CellRange<CellValue>;
template class CellRange<CellMember>;

void appendCellJson(std::string& out, const CellValue& cell) { appendJson(out, CellAccess::element(cell)); }

void writeCellJson(common::JsonWriter& writer, const CellValue& cell) {
  std::string json;
  appendCellJson(json, cell);
  writer.raw(json);
}

// Every number is "float64", integers included, in line with asNumber.
std::string_view cellTypeName(const CellValue& cell) {
  switch (cell.kind()) {
    case CellKind::Null: return "null";
    case CellKind::Bool: return "bool";
    case CellKind::Number: return "float64";
    case CellKind::String: return "string";
    case CellKind::List: return "list";
    case CellKind::Object: return "object";
  }
  return "null";
}

// Strings come without quotes, so the string "null" and a null cell read alike. A list or object
// cut at the limit is no longer complete JSON.
std::string cellValueText(const CellValue& cell) {
  switch (cell.kind()) {
    case CellKind::Null: return "null";
    case CellKind::Bool: return cell.asBool() ? "true" : "false";
    case CellKind::Number: return numberText(cell.asNumber());
    case CellKind::String: return cutText(std::string(cell.asString()));
    case CellKind::List:
    case CellKind::Object: {
      std::string json;
      appendCellJson(json, cell);
      return cutText(std::move(json));
    }
  }
  return "null";
}

}  // namespace plugin
