/*
 * Encodes strings, numbers and nested containers as JSON by appending to a growing output string.
 * The free functions each write one scalar and know nothing of nesting; the writer's methods that
 * start a key or value go through beforeValue() first, which settles the comma, and then append.
 * The state between calls is one comma flag for each open container and one flag saying that a key
 * waits for its value. Callers must close containers in the order they opened them and, inside an
 * object, call key() before each value.
 */
#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are: printable ASCII other than the quote, the backslash and the
// HTML-sensitive <, > and &. Everything else is escaped or checked as UTF-8.
constexpr auto kPlainByte = [] {
  // Starts all false, so control bytes and everything from 0x80 up leave the fast path; 0x7F lies
  // within the loop's range and is copied as it is.
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t validUtf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The bounds test comes before the read, so a sequence cut off by the end of the text counts as
  // invalid.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms and 0x80 to 0xBF only continue a sequence, so
  // they all fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // Bytes from start up to i need no change; they are appended in one go just before each escape
  // and once at the end.
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && kPlainByte[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.append(text.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendUnicodeEscape(out, c); break;
      }
      start = ++i;
      continue;
    }
    const size_t len = validUtf8Length(text, i);
    if (len == 0) {
      out.append(text.substr(start, i - start));
      out += "\\ufffd";
      // Skips one byte, not the whole broken sequence, so the text E2 82 yields two replacements:
      // 0x82 is then judged alone as a stray continuation byte.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they are escaped.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out.append(text.substr(start, i - start));
      // The third byte is A8 or A9, so its lowest bit picks between 2028 and 2029.
      appendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1));
      start = i += 3;
      continue;
    }
    // Other valid sequences stay in the pending run and are written as raw UTF-8.
    i += len;
  }
  out.append(text.substr(start));
  out += '"';
}

void appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  const double mag = std::fabs(value);
  // Zero is tested apart because it lies below the lower bound; negative zero keeps its sign and
  // is written -0.
  const bool plain = mag == 0 || (mag >= 1e-6 && mag < 1e21);
  if (plain && mag >= 0x1p53) {
    // Whole numbers whose spacing exceeds 1: the shortest digits that read back as the same
    // number, padded with zeros (1.8446744073709552e+19 is written 18446744073709552000), where
    // fixed notation would spell out every digit of the binary value.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e = sci.find('e');
    int exponent = 0;
    // Skips both 'e' and '+', since from_chars does not accept a leading plus.
    std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);  // always "e+NN"
    int digits = 0;
    if (value < 0) out += '-';
    for (char c : sci.substr(value < 0 ? 1 : 0, e - (value < 0 ? 1 : 0))) {
      if (c == '.') continue;
      out += c;
      ++digits;
    }
    // In the example above, 17 digits with exponent 19 need 20 places, so three zeros follow.
    if (exponent + 1 > digits) out.append(static_cast<size_t>(exponent + 1 - digits), '0');
    return;
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, value,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  out.append(buf, res.ptr);
}

void appendJsonInteger(std::string& out, int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// The first entry in a container finds its flag false and writes no comma, but sets it for the
// next one. A value right after a key only clears afterKey_, because the key already took the
// comma. At the top level there is no flag and nothing is written.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!needComma_.empty()) {
    if (needComma_.back()) out_ += ',';
    needComma_.back() = true;
  }
}

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  // Pushed after beforeValue(), so that the comma is decided by the enclosing container and not by
  // the new one.
  needComma_.push_back(false);
}

void JsonWriter::endObject() {
  out_ += '}';
  // Uncovers the parent's flag, already set when this object began, so the next sibling gets its
  // comma. Needs a matching beginObject().
  needComma_.pop_back();
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  needComma_.push_back(false);
}

void JsonWriter::endArray() {
  out_ += ']';
  needComma_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
}

void JsonWriter::number(double value) {
  beforeValue();
  appendJsonNumber(out_, value);
}

void JsonWriter::integer(int64_t value) {
  beforeValue();
  appendJsonInteger(out_, value);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

// Nothing is escaped or checked here, so the text must be exactly one complete value for the
// surrounding commas to stay right.
void JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
}

}  // namespace common
