#include "sdk/platform/unicode_case.h"

#include <windows.h>

namespace sdk::platform {

// The invariant locale's title case mapping, on the code point as UTF-16.
char32_t toTitleCase(char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  wchar_t in[2];
  int n = 1;
  if (cp < 0x10000) {
    in[0] = static_cast<wchar_t>(cp);
  } else {
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  }
  // Upper case stands in where the system has no title case table (it differs only for a few
  // digraphs such as U+01C6).
  static constexpr DWORD kMappings[] = {LCMAP_TITLECASE, LCMAP_UPPERCASE};
  for (const DWORD mapping : kMappings) {
    wchar_t out[4];
    const int got = LCMapStringEx(LOCALE_NAME_INVARIANT, mapping, in, n, out, 4, nullptr, nullptr, 0);
    char32_t mapped = cp;
    if (got == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) {
      mapped = out[0];
    } else if (got == 2 && out[0] >= 0xD800 && out[0] < 0xDC00 && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
      mapped = 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
    }
    if (mapped != cp) return mapped;
  }
  return cp;
}

}  // namespace sdk::platform
