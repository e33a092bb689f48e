#pragma once
// Byte-level constants of the Arrow IPC file format shared by the encoder and the decoder.
// Immutable; share freely.

#include <cstdint>
#include <string_view>

namespace sdk::detail {

using namespace std::string_view_literals;

// The file starts with the magic padded to 8 bytes and ends with the unpadded magic.
inline constexpr std::string_view kMagic = "ARROW1"sv;
inline constexpr std::string_view kMagicPadded = "ARROW1\0\0"sv;
// Continuation marker with a zero length: the end of the message stream.
inline constexpr std::string_view kEndOfStream = "\xFF\xFF\xFF\xFF\0\0\0\0"sv;

constexpr uint64_t pad8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

}  // namespace sdk::detail
