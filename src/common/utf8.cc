/*
 * Lets the lead byte fix the length, the payload bits and the second byte's range, so overlong
 * forms, surrogates and values above U+10FFFF already fail at the second byte.
 */
#include "common/utf8.h"

namespace common {

Utf8Rune decodeUtf8(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  const Utf8Rune bad{kReplacementChar, 1};
  size_t n = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return bad;
  for (size_t i = 1; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return bad;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, n};
}

}  // namespace common
