#include "common/go_quote.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace common {
namespace {

TEST(GoQuote, QuotesAsGoPercentQDoes) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // The row of other controls gives its length because a leading NUL would otherwise end the text
  // at once. A real U+FFFD is three valid bytes and stays, so it must not be confused with the
  // replacement reported for a bad byte.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "down", R"("down")"},
      {"quote and backslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"printable non-ASCII kept", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"invalid bytes", "a\xFF\xC3", R"("a\xff\xc3")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
      {"literal replacement character kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"no-break space", "a\xC2\xA0" "b", R"("a\u00a0b")"},
      {"soft hyphen", "\xC2\xAD", R"("\u00ad")"},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"zero-width joiner", "\xE2\x80\x8D", R"("\u200d")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"unassigned plane-1 code point", "\xF0\x9F\xBF\xBF", R"("\U0001ffff")"},
      {"private use", "\xEE\x80\x80", R"("\ue000")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(goQuote(c.in), c.want);
  }
}

TEST(GoQuote, AppendsToWhatIsThere) {
  // The text already there must survive, since callers build a line piece by piece.
  std::string out = "{";
  appendGoQuoted(out, "E1");
  out += ' ';
  appendGoQuoted(out, "bad \"field\"");
  out += '}';
  EXPECT_EQ(out, R"({"E1" "bad \"field\""})");
}

TEST(DecodeUtf8, ReadsBadInputAsOneReplacementByteAtATime) {
  struct Case {
    const char* name;
    std::string_view in;
    char32_t codePoint;
    size_t width;
  };
  // A width of 1 lets reading resume at the very next byte, so the truncated "\xE2\x82" counts as
  // two bad bytes. "\xF4\x90\x80\x80" would be U+110000, one past the largest code point.
  const Case cases[] = {
      {"ASCII", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"four bytes", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacementChar, 1},
      {"truncated", "\xE2\x82", kReplacementChar, 1},
      {"lone continuation", "\x80", kReplacementChar, 1},
      {"overlong three bytes", "\xE0\x80\xAF", kReplacementChar, 1},
      {"surrogate", "\xED\xB0\x80", kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Rune r = decodeUtf8(c.in);
    EXPECT_EQ(static_cast<uint32_t>(r.codePoint), static_cast<uint32_t>(c.codePoint));
    EXPECT_EQ(r.width, c.width);
  }
}

}  // namespace
}  // namespace common
