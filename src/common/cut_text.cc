#include "common/cut_text.h"

namespace common {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

size_t decimalDigits(size_t n) {
  size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string cutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The count has at most as many digits as the whole size, so this much room always suffices.
  const size_t noteBytes = kEllipsis.size() + std::string_view(" ( more bytes)").size() + decimalDigits(text.size());
  size_t head = limit > noteBytes ? limit - noteBytes : 0;
  // Back over at most three continuation bytes: a valid sequence is never longer, and invalid
  // input must not walk the cut far back.
  for (int i = 0; i < 3 && head > 0 && continuationByte(text[head]); ++i) --head;
  std::string out(text.substr(0, head));
  out.append(kEllipsis).append(" (").append(std::to_string(text.size() - head)).append(" more bytes)");
  return out;
}

}  // namespace common
