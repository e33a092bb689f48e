/*
 * Decodes in one pass; after a refusal `out` still holds what was decoded before it.
 */
#include "common/percent_decode.h"

#include "common/ascii.h"

namespace common {

size_t percentDecode(std::string_view in, std::string& out, BrokenEscapes broken) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must lie inside `in`: for the '%' of "a%4", i + 2 equals the size, so the escape
    // is broken.
    const int hi = i + 2 < in.size() ? hexValue(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (broken == BrokenEscapes::Refuse) {
      return i;
    } else {
      out += in[i];
    }
  }
  return std::string::npos;
}

}  // namespace common
