#pragma once
// Decoding JSON into plain records with one set of rules: a key matches its field exactly or,
// failing that, ignoring letter case; members apply in document order (a later one wins); null
// leaves a field as it is (lists and optionals become empty); a value of the wrong kind fails the
// whole decoding; integer fields refuse fractions, exponents and out-of-range numbers; unknown
// keys are ignored. Decoding a record:
//   constexpr common::JsonField<Rec> kFields[] = {common::jsonField<&Rec::Name>("name")};
//   Result<void> readValue(simdjson::dom::element v, Rec& r, const common::JsonPath& p) {
//     return common::decodeObject(v, kFields, r, p);   // in Rec's namespace, found by ADL
//   }
//   Rec rec; if (auto ok = common::decodeJson(bytes, rec); !ok) ...   // or parseJson + readValue
//   common::decodeJsonObject(bytes, kFields, rec);   // a top-level record needs no readValue
// A custom field reader is any `Result<void>(*)(element, Rec&, const JsonPath&)`.
// Stateless functions; a simdjson parser and its elements belong to one thread.

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "common/error.h"

namespace common {

// Where a value sits in the document, for error texts ("result.meta[2].name"). Lives on the
// stack of the decoding call; nothing is built unless an error is reported.
struct JsonPath {
  const JsonPath* parent = nullptr;
  std::string_view key;  // our field name; empty for the root and for list elements
  size_t index = 0;
  bool isIndex = false;

  JsonPath field(std::string_view name) const { return JsonPath{this, name, 0, false}; }
  JsonPath at(size_t i) const { return JsonPath{this, {}, i, true}; }
  // "result.meta[2].name"; empty for the root.
  std::string str() const;
};

// Parses `json` (any bytes; copied into a padded buffer). The element lives as long as `parser`
// and until its next parse. Invalid UTF-8 is read as U+FFFD and integers beyond 64 bits as
// floats, as Go's decoder reads them.
Result<simdjson::dom::element> parseJson(simdjson::dom::parser& parser, std::string_view json);
// Same, without the copy when `json` has simdjson::SIMDJSON_PADDING spare capacity (reserve it
// with reserveJsonPadding when filling the string).
Result<simdjson::dom::element> parseJsonPadded(simdjson::dom::parser& parser, const std::string& json);
// Makes room for the padding so parseJsonPadded need not copy.
void reserveJsonPadding(std::string& json, size_t expectedSize);
// A copy of `json` with room for the padding, for text owned elsewhere.
std::string paddedJsonCopy(std::string_view json);

// "invalid JSON: <simdjson's message>", the error of a failed parse.
Error jsonParseError(simdjson::error_code code);

// "a string", "a number", "a boolean", "null", "an object", "an array".
std::string_view jsonKindName(simdjson::dom::element value);
// `field "name": expected <expected>, got <kind>` ("expected ..., got ..." at the root).
Error jsonKindError(simdjson::dom::element value, std::string_view expected, const JsonPath& path);
// `field "name": <message>` (just the message at the root).
Error jsonFieldError(const JsonPath& path, std::string_view message);

// The number of elements of a list, or of members of an object. The parser's own size() keeps
// counts in 24 bits and stops at 2^24 - 1, so a larger one is counted by walking it.
size_t jsonLength(simdjson::dom::array array);
size_t jsonLength(simdjson::dom::object object);

// Whether a document key names the field `name` when letter case is ignored. `name` is ASCII;
// besides ASCII letters, the Kelvin sign matches k and the long s matches s (Unicode folding).
bool jsonKeyFoldEquals(std::string_view key, std::string_view name);

// Readers for one value into a field. Each leaves `out` unchanged for null.
Result<void> readValue(simdjson::dom::element value, std::string& out, const JsonPath& path);
Result<void> readValue(simdjson::dom::element value, bool& out, const JsonPath& path);
Result<void> readValue(simdjson::dom::element value, double& out, const JsonPath& path);
// An integer within [min, max] written without fraction or exponent; null gives nullopt.
Result<std::optional<int64_t>> readInteger(simdjson::dom::element value, int64_t min, int64_t max,
                                           const JsonPath& path);

// Signed integer fields of any width: out-of-range numbers fail.
template <std::signed_integral T>
Result<void> readValue(simdjson::dom::element value, T& out, const JsonPath& path);
// An optional record or value: null makes it absent (so an absent key or null stays apart from an
// empty value); anything else is read into it, made present first.
template <class T>
Result<void> readValue(simdjson::dom::element value, std::optional<T>& out, const JsonPath& path);
// A list: null empties it; each element is read into a fresh T (a null element stays T{}).
template <class T, class Allocator>
Result<void> readValue(simdjson::dom::element value, std::vector<T, Allocator>& out, const JsonPath& path);

template <std::signed_integral T>
Result<void> readValue(simdjson::dom::element value, T& out, const JsonPath& path) {
  auto v = readInteger(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), path);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v) out = static_cast<T>(**v);
  return {};
}

template <class T>
Result<void> readValue(simdjson::dom::element value, std::optional<T>& out, const JsonPath& path) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return readValue(value, *out, path);
}

template <class T, class Allocator>
Result<void> readValue(simdjson::dom::element value, std::vector<T, Allocator>& out, const JsonPath& path) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  simdjson::dom::array array;
  if (value.get(array)) return std::unexpected(jsonKindError(value, "an array", path));
  std::vector<T, Allocator> items(jsonLength(array));
  size_t i = 0;
  for (simdjson::dom::element item : array) {
    const JsonPath at = path.at(i);
    if (auto ok = readValue(item, items[i], at); !ok) return ok;
    ++i;
  }
  out = std::move(items);
  return {};
}

// One field of a record: its JSON key and how to read a value into the record.
template <class Record>
struct JsonField {
  std::string_view key;
  Result<void> (*read)(simdjson::dom::element value, Record& out, const JsonPath& path);
};

namespace detail {
template <class M>
struct MemberOf;
template <class R, class F>
struct MemberOf<F R::*> {
  using Record = R;
};
template <auto Member>
Result<void> readMember(simdjson::dom::element value, typename MemberOf<decltype(Member)>::Record& out,
                        const JsonPath& path) {
  return readValue(value, out.*Member, path);
}
}  // namespace detail

// The field for a data member, read with the readValue overload of the member's type.
template <auto Member>
constexpr JsonField<typename detail::MemberOf<decltype(Member)>::Record> jsonField(std::string_view key) {
  return {key, &detail::readMember<Member>};
}

// Decodes an object into `out` with `fields`: null changes nothing; anything but an object fails.
template <class Record>
Result<void> decodeObject(simdjson::dom::element value, std::span<const JsonField<Record>> fields, Record& out,
                          const JsonPath& path) {
  if (value.is_null()) return {};
  simdjson::dom::object object;
  if (value.get(object)) return std::unexpected(jsonKindError(value, "an object", path));
  for (simdjson::dom::key_value_pair member : object) {
    const JsonField<Record>* match = nullptr;
    for (const JsonField<Record>& f : fields)
      if (f.key == member.key) {
        match = &f;
        break;
      }
    if (!match)
      for (const JsonField<Record>& f : fields)
        if (jsonKeyFoldEquals(member.key, f.key)) {
          match = &f;
          break;
        }
    if (!match) continue;
    const JsonPath at = path.field(match->key);
    if (auto ok = match->read(member.value, out, at); !ok) return ok;
  }
  return {};
}

template <class Record, size_t N>
Result<void> decodeObject(simdjson::dom::element value, const JsonField<Record> (&fields)[N], Record& out,
                          const JsonPath& path) {
  return decodeObject(value, std::span<const JsonField<Record>>(fields, N), out, path);
}

// Parses `json` and reads the whole document into `out` with its readValue overload.
template <class T>
Result<void> decodeJson(std::string_view json, T& out) {
  simdjson::dom::parser parser;
  auto root = parseJson(parser, json);
  if (!root) return std::unexpected(std::move(root.error()));
  return readValue(*root, out, JsonPath{});
}

// Parses `json` and decodes its root object into `out` with `fields`.
template <class Record, size_t N>
Result<void> decodeJsonObject(std::string_view json, const JsonField<Record> (&fields)[N], Record& out) {
  simdjson::dom::parser parser;
  auto root = parseJson(parser, json);
  if (!root) return std::unexpected(std::move(root.error()));
  return decodeObject(*root, fields, out, JsonPath{});
}

}  // namespace common
