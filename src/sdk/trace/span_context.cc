/*
 * Makes random trace and span ids and converts span contexts to and from two header formats. Both
 * parsers go through the same strict hex reader and the same check for zero ids, and give nullopt
 * as soon as a part does not fit. The formatters write ids at full width in lower case.
 */
#include "sdk/trace/span_context.h"

#include <algorithm>
#include <random>

namespace sdk::trace {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed either
}

// "4b" becomes 4 << 4 | 11 = 75. On failure out may be partly written, so callers must discard it.
template <size_t N>
bool readHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// One generator per thread, seeded from the system's entropy: ids only need to be unique.
template <size_t N>
std::array<uint8_t, N> randomId() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::array<uint8_t, N> out{};
  do {
    // Each 64-bit word fills up to eight bytes, lowest first, so a trace id takes two words and a
    // span id one.
    for (size_t i = 0; i < N; i += 8) {
      const uint64_t word = generator();
      for (size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  } while (allZero(out));
  return out;
}

}  // namespace

bool SpanContext::valid() const { return !allZero(traceId) && !allZero(spanId); }

// The parts have fixed places: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters. The length is tested
// first because the indexing and substr calls rely on it.
std::optional<SpanContext> parseTraceparent(std::string_view value) {
  // version "-" trace id "-" span id "-" flags, and for a later version maybe more after a "-".
  if (value.size() < 55 || value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  SpanContext out;
  if (!readHex(value.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  if (version[0] == 0 && value.size() != 55) return std::nullopt;
  if (version[0] != 0 && value.size() > 55 && value[55] != '-') return std::nullopt;
  if (!readHex(value.substr(3, 32), out.traceId) || !readHex(value.substr(36, 16), out.spanId) ||
      !readHex(value.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (!out.valid()) return std::nullopt;
  // Only the lowest bit counts, so flags "03" mean sampled as well.
  out.sampled = (flags[0] & 1) != 0;
  return out;
}

std::optional<SpanContext> parseUberTraceId(std::string_view value) {
  std::string text(value);
  // Each replacement shortens the text by two characters, so the loop ends. It has to finish
  // before the split, since the parts are views into text.
  for (size_t at; (at = text.find("%3A")) != std::string::npos || (at = text.find("%3a")) != std::string::npos;)
    text.replace(at, 3, ":");
  std::string_view parts[4];
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    const size_t colon = rest.find(':');
    // Demands a colon after each of the first three parts and none in the fourth: "a:b:c" fails at
    // the third, "a:b:c:d:e" at the fourth.
    if ((i < 3) == (colon == std::string_view::npos)) return std::nullopt;
    parts[i] = rest.substr(0, colon);
    rest = i < 3 ? rest.substr(colon + 1) : std::string_view();
  }
  // Each id right-aligned in its bytes, as leading zeros may be left out.
  auto readPadded = [](std::string_view digits, auto& out) {
    // A span id "abc" is padded to "0000000000000abc", and flags "1" to "01". Empty or overlong
    // digits are refused, which also keeps the subtraction below from wrapping.
    if (digits.empty() || digits.size() > 2 * out.size()) return false;
    const std::string padded = std::string(2 * out.size() - digits.size(), '0') + std::string(digits);
    return readHex(padded, out);
  };
  SpanContext out;
  std::array<uint8_t, 1> flags{};
  // The third part, the parent id, must be present but its content is not looked at.
  if (!readPadded(parts[0], out.traceId) || !readPadded(parts[1], out.spanId) || !readPadded(parts[3], flags))
    return std::nullopt;
  if (!out.valid()) return std::nullopt;
  out.sampled = (flags[0] & 1) != 0;
  return out;
}

// The parent's place gets a plain 0, as a SpanContext holds no parent id.
std::string formatUberTraceId(const SpanContext& context) {
  return hex(context.traceId.data(), context.traceId.size()) + ":" + hex(context.spanId.data(), context.spanId.size()) +
         (context.sampled ? ":0:1" : ":0:0");
}

std::string hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::string formatTraceparent(const SpanContext& context) {
  return "00-" + hex(context.traceId.data(), context.traceId.size()) + "-" +
         hex(context.spanId.data(), context.spanId.size()) + (context.sampled ? "-01" : "-00");
}

TraceId newTraceId() { return randomId<16>(); }
SpanId newSpanId() { return randomId<8>(); }

}  // namespace sdk::trace
