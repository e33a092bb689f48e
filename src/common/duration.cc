#include "common/duration.h"

#include <cstdint>
#include <optional>

namespace common {
namespace {

constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into a value of at most 2^63 (the magnitude of the most negative
// duration); nullopt when the digits say more.
std::optional<uint64_t> leadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kTwoTo63 / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwoTo63) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes the digits of a fraction; digits past what 63 bits hold add no precision.
void leadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (value > (kTwoTo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t next = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kTwoTo63) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::string quoteDurationText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const auto invalid = [&] { return fail("time: invalid duration " + quoteDurationText(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;  // magnitude, at most 2^63
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    const size_t before = s.size();
    const std::optional<uint64_t> whole = leadingInt(s);
    if (!whole) return invalid();
    const bool digitsBeforePoint = before != s.size();

    uint64_t fraction = 0;
    double scale = 1;
    bool digitsAfterPoint = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t atFraction = s.size();
      leadingFraction(s, fraction, scale);
      digitsAfterPoint = atFraction != s.size();
    }
    if (!digitsBeforePoint && !digitsAfterPoint) return invalid();  // ".s", "-."

    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) return fail("time: missing unit in duration " + quoteDurationText(text));
    const std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (u.name == unitName) unit = &u;
    if (!unit)
      return fail("time: unknown unit " + quoteDurationText(unitName) + " in duration " + quoteDurationText(text));

    if (*whole > kTwoTo63 / unit->nanoseconds) return invalid();
    uint64_t value = *whole * unit->nanoseconds;
    if (fraction > 0) {
      // A double keeps fractions of an hour exact to the nanosecond; the product stays below the
      // unit (fraction < scale), so the conversion cannot overflow.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanoseconds) / scale));
      if (value > kTwoTo63) return invalid();
    }
    // Both terms are at most 2^63, so comparing before adding keeps the sum from wrapping.
    if (value > kTwoTo63 - total) return invalid();
    total += value;
  }
  if (negative) return std::chrono::nanoseconds{static_cast<int64_t>(0 - total)};
  if (total > kTwoTo63 - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

}  // namespace common
