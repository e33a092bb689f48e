#pragma once
// What every fuzz target shares: a property check that stops the run with a message, so libFuzzer
// keeps the input as a crash, and the input as text.
//   ZK_FUZZ_CHECK(back == frame, "decode(encode(frame)) differs");
// Single-threaded use per target process.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define ZK_FUZZ_CHECK(cond, what)                                                   \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

inline std::string_view fuzzText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
