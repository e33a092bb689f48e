/*
 * Parses JSON with simdjson, also taking some texts that simdjson refuses, and converts elements
 * to C++ values with errors that name the field. Both parse functions try the text as it stands;
 * parseWithFallback rewrites it and parses once more only after certain errors. The readers are
 * handed a JsonPath, a chain of parents that becomes text only when an error is built. To them
 * null is no error: readValue leaves `out` alone and readInteger gives an empty optional.
 */
#include "common/json_reader.h"

#include <algorithm>
#include <cmath>

#include "common/utf8.h"

namespace common {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller has checked each character with isHex. `| 0x20` turns A-F into a-f, so 'B' gives 'b'
// - 'a' + 10 = 11.
unsigned hexValue(std::string_view four) {
  unsigned v = 0;
  for (char c : four) v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

// Whether an integer literal (digits with an optional minus) lies outside what simdjson reads as
// a 64-bit integer: below -2^63 or above 2^64-1.
bool beyond64Bits(std::string_view literal) {
  const bool negative = !literal.empty() && literal[0] == '-';
  std::string_view digits = negative ? literal.substr(1) : literal;
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  // JSON allows no leading zeros, so the longer number is the larger, and at equal length the
  // order of the texts is that of the numbers: 18446744073709551616 has 20 digits like the limit
  // and compares greater.
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// Rewrites what Go's decoder accepts but simdjson refuses: invalid UTF-8 bytes and unpaired
// surrogate escapes become U+FFFD, and integer literals beyond 64 bits get a ".0" so that they are
// read as floats. Returns false when there was nothing to rewrite.
bool rewriteForSimdjson(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + 16);
  bool changed = false;
  bool inString = false;
  for (size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const Utf8Rune r = decodeUtf8(in.substr(i));
      if (!validRune(r)) {
        out += "\xEF\xBF\xBD";
        changed = true;
        // Only one byte is passed over, so each invalid byte gets a U+FFFD of its own.
        ++i;
      } else {
        out.append(in, i, r.width);
        i += r.width;
      }
      continue;
    }
    if (inString) {
      if (c == '"') inString = false;
      if (c == '\\' && i + 1 < in.size()) {
        if (in[i + 1] == 'u' && i + 6 <= in.size() && isHex(in[i + 2]) && isHex(in[i + 3]) && isHex(in[i + 4]) &&
            isHex(in[i + 5])) {
          const unsigned unit = hexValue(in.substr(i + 2, 4));
          const bool pairedHigh = unit >= 0xD800 && unit <= 0xDBFF && i + 12 <= in.size() && in[i + 6] == '\\' &&
                                  in[i + 7] == 'u' && isHex(in[i + 8]) && isHex(in[i + 9]) && isHex(in[i + 10]) &&
                                  isHex(in[i + 11]) && hexValue(in.substr(i + 8, 4)) >= 0xDC00 &&
                                  hexValue(in.substr(i + 8, 4)) <= 0xDFFF;
          if (pairedHigh) {
            out.append(in, i, 12);
            i += 12;
          } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += "\\ufffd";
            changed = true;
            i += 6;
          } else {
            out.append(in, i, 6);
            i += 6;
          }
          continue;
        }
        out.append(in, i, 2);
        i += 2;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      bool integer = true;
      // Takes in the whole run of number characters, well formed or not; malformed ones are left
      // for the parser to refuse.
      while (end < in.size() && isNumberChar(in[end])) {
        if (in[end] == '.' || in[end] == 'e' || in[end] == 'E') integer = false;
        ++end;
      }
      const std::string_view literal = in.substr(i, end - i);
      out.append(literal);
      if (integer && beyond64Bits(literal)) {
        out += ".0";
        changed = true;
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return changed;
}

// Errors of other kinds are reported from the first parse, without the cost of scanning and
// copying the text.
bool worthRewriting(simdjson::error_code code) {
  return code == simdjson::NUMBER_ERROR || code == simdjson::UTF8_ERROR || code == simdjson::STRING_ERROR;
}

Result<element> parseWithFallback(simdjson::dom::parser& parser, std::string_view json,
                                  simdjson::simdjson_result<element> first) {
  element root;
  simdjson::error_code code = std::move(first).get(root);
  if (!code) return root;
  std::string rewritten;
  if (!worthRewriting(code) || !rewriteForSimdjson(json, rewritten)) return std::unexpected(jsonParseError(code));
  // With the padding in place the parser reads the text where it is, rather than keeping a
  // padded copy of its own for as long as the parser lives.
  rewritten.reserve(rewritten.size() + simdjson::SIMDJSON_PADDING);
  // The element refers to the parser's own buffers, not to `rewritten`, which may therefore end
  // with this function. It is valid until the parser parses again or is destroyed.
  code = parser.parse(rewritten).get(root);
  if (code) return std::unexpected(jsonParseError(code));
  return root;
}

void appendPath(const JsonPath* p, std::string& out) {
  if (!p) return;
  // Parents come first, so the path reads from the root: key "a", index 2, key "b" gives a[2].b.
  // An entry with an empty key that is no index adds nothing.
  appendPath(p->parent, out);
  if (p->isIndex) {
    out += '[';
    out += std::to_string(p->index);
    out += ']';
  } else if (!p->key.empty()) {
    if (!out.empty()) out += '.';
    out += p->key;
  }
}

}  // namespace

Error jsonParseError(simdjson::error_code code) {
  return Error(std::string("invalid JSON: ") + simdjson::error_message(code));
}

std::string JsonPath::str() const {
  std::string out;
  appendPath(this, out);
  return out;
}

Result<element> parseJson(simdjson::dom::parser& parser, std::string_view json) {
  // `true` lets simdjson make a padded copy, as a view does not tell whether the bytes after its
  // end may be read.
  return parseWithFallback(parser, json, parser.parse(json.data(), json.size(), true));
}

Result<element> parseJsonPadded(simdjson::dom::parser& parser, const std::string& json) {
  // For a std::string simdjson looks at the spare capacity and copies only when that is less than
  // SIMDJSON_PADDING.
  return parseWithFallback(parser, json, parser.parse(json));
}

void reserveJsonPadding(std::string& json, size_t expectedSize) {
  // Taking the larger size leaves room for the padding even when the text has already outgrown the
  // estimate.
  json.reserve(std::max(expectedSize, json.size()) + simdjson::SIMDJSON_PADDING);
}

std::string paddedJsonCopy(std::string_view json) {
  std::string copy;
  reserveJsonPadding(copy, json.size());
  // Assigning into the reserved string keeps the spare capacity, which a string constructed from
  // the view need not have.
  copy.assign(json);
  return copy;
}

namespace {

// What the parser's size() gives for 2^24 - 1 entries and for any more.
constexpr size_t kSaturatedLength = 0xFFFFFF;

template <class Container>
size_t lengthOf(Container container) {
  const size_t counted = container.size();
  // A saturated count says only "this many or more", so 20,000,000 entries, reported as
  // 16,777,215, are counted by walking them all.
  if (counted < kSaturatedLength) return counted;
  size_t n = 0;
  for (auto it = container.begin(), end = container.end(); it != end; ++it) ++n;
  return n;
}

}  // namespace

size_t jsonLength(simdjson::dom::array array) { return lengthOf(array); }
size_t jsonLength(simdjson::dom::object object) { return lengthOf(object); }

std::string_view jsonKindName(element value) {
  switch (value.type()) {
    case element_type::ARRAY: return "an array";
    case element_type::OBJECT: return "an object";
    case element_type::STRING: return "a string";
    case element_type::BOOL: return "a boolean";
    case element_type::NULL_VALUE: return "null";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "a number";
  }
  return "a value";
}

Error jsonFieldError(const JsonPath& path, std::string_view message) {
  const std::string where = path.str();
  if (where.empty()) return Error(std::string(message));
  return Error("field \"" + where + "\": " + std::string(message));
}

Error jsonKindError(element value, std::string_view expected, const JsonPath& path) {
  return jsonFieldError(path, "expected " + std::string(expected) + ", got " + std::string(jsonKindName(value)));
}

// Compares without regard to ASCII case, and takes two non-ASCII letters in `key` for k and s. `k`
// counts bytes of `key` and may move by 2 or 3 for one byte of `name`; it never passes the end, so
// substr cannot throw.
bool jsonKeyFoldEquals(std::string_view key, std::string_view name) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  size_t k = 0;
  for (char n : name) {
    const char want = lower(n);
    if (k < key.size() && lower(key[k]) == want) {
      ++k;
    } else if (want == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      k += 3;
    } else if (want == 's' && key.substr(k, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      k += 2;
    } else {
      return false;
    }
  }
  // Bytes left over mean a longer key: "ids" does not match "id".
  return k == key.size();
}

Result<void> readValue(element value, std::string& out, const JsonPath& path) {
  // A null keeps what `out` held before, so a default set by the caller survives.
  if (value.is_null()) return {};
  std::string_view text;
  if (value.get(text)) return std::unexpected(jsonKindError(value, "a string", path));
  // `text` is a view into the parser's buffers; the copy lets `out` outlive them.
  out.assign(text);
  return {};
}

Result<void> readValue(element value, bool& out, const JsonPath& path) {
  if (value.is_null()) return {};
  if (value.get(out)) return std::unexpected(jsonKindError(value, "a boolean", path));
  return {};
}

Result<void> readValue(element value, double& out, const JsonPath& path) {
  if (value.is_null()) return {};
  // get_double also converts the integer kinds.
  if (value.get(out)) return std::unexpected(jsonKindError(value, "a number", path));
  return {};
}

// Both bounds are inclusive. Numbers written with a fraction or exponent are refused even when
// whole, such as 2.0 or 1e3.
Result<std::optional<int64_t>> readInteger(element value, int64_t min, int64_t max, const JsonPath& path) {
  switch (value.type()) {
    case element_type::NULL_VALUE: return std::optional<int64_t>{};
    case element_type::INT64: {
      // The case has settled the type, so the unchecked access cannot meet an error.
      const int64_t v = value.get_int64().value_unsafe();
      if (v < min || v > max) return std::unexpected(jsonFieldError(path, "integer out of range"));
      return std::optional<int64_t>{v};
    }
    case element_type::UINT64:  // only values above 2^63-1 come as UINT64
      return std::unexpected(jsonFieldError(path, "integer out of range"));
    case element_type::DOUBLE: {
      const double d = value.get_double().value_unsafe();
      // Integer literals beyond 64 bits arrive here as doubles after the rewrite:
      // 18446744073709551616 is read as 2^64, which is whole and not below 2^63, so the error
      // speaks of range rather than of a fraction.
      if (d == std::trunc(d) && std::fabs(d) >= 9223372036854775808.0)
        return std::unexpected(jsonFieldError(path, "integer out of range"));
      return std::unexpected(jsonFieldError(path, "expected an integer, got a number with a fraction or exponent"));
    }
    default: return std::unexpected(jsonKindError(value, "an integer", path));
  }
}

}  // namespace common
