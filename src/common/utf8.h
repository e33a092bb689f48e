#pragma once
// Reading UTF-8 one code point at a time, with Go's rules for bad input: an invalid or truncated
// sequence, an overlong form, a surrogate or a code point above U+10FFFF reads as U+FFFD, one
// byte wide, so decoding always moves forward.
//   for (size_t i = 0; i < s.size();) { auto [cp, width] = common::decodeUtf8(s.substr(i)); i += width; }
// Stateless; safe from any thread.

#include <cstddef>
#include <string_view>

namespace common {

struct Utf8Rune {
  char32_t codePoint;
  size_t width;  // bytes consumed; 1 for an invalid byte (codePoint U+FFFD)
};

constexpr char32_t kReplacementChar = 0xFFFD;

// The code point at the start of `s` (not empty).
Utf8Rune decodeUtf8(std::string_view s);

// Whether decodeUtf8 read a real code point (a literal U+FFFD included) rather than a bad byte.
inline bool validRune(const Utf8Rune& r) { return !(r.codePoint == kReplacementChar && r.width == 1); }

}  // namespace common
