#pragma once
// Text that compresses about as well as real answers do (some 5 times), for bodies that must not
// be taken for decompression bombs: `bytes` letters of a fixed pseudo-random sequence after
// `prefix`.
//   const std::string body = test::variedText(40 << 20);
// Pure function.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace test {

inline std::string variedText(size_t bytes, std::string_view prefix = "") {
  std::string text(prefix);
  text.reserve(prefix.size() + bytes);
  uint32_t state = 12345;
  for (size_t i = 0; i < bytes; ++i) {
    state = state * 1103515245u + 12345u;
    text += static_cast<char>('a' + (state >> 16) % 26);
  }
  return text;
}

}  // namespace test
