/*
 * Walks the text one decoded rune at a time and copies or escapes each, testing first for invalid
 * bytes, then for quote and backslash, then for printable code points. Printability is looked up
 * by binary search in a table of code point ranges.
 */
#include "common/go_quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.h"

namespace common {
namespace {

struct Range {
  uint32_t lo, hi;
};

// The search in isPrintable needs these sorted by `lo` and without overlaps.
constexpr Range kPrintable[] = {
#include "common/unicode_print.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first: 0x200B with 4 shifts by 12, 8, 4 and 0 and gives
// "200b".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp == U' ') return true;
  const auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), static_cast<uint32_t>(cp),
                                   [](uint32_t v, const Range& r) { return v < r.lo; });
  // Only the last range starting at or before cp can hold it; there is none when cp lies below the
  // table.
  return it != std::begin(kPrintable) && cp <= std::prev(it)->hi;
}

void appendGoQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const Utf8Rune r = decodeUtf8(text.substr(i));
    const char32_t cp = r.codePoint;
    if (!validRune(r)) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (cp == U'"' || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(text, i, r.width);
    } else {
      switch (cp) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (cp < U' ' || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    // The width must be at least 1 for invalid bytes too, or the loop would not end.
    i += r.width;
  }
  out += '"';
}

std::string goQuote(std::string_view text) {
  std::string out;
  appendGoQuoted(out, text);
  return out;
}

}  // namespace common
