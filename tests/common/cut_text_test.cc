#include "common/cut_text.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CutText, KeepsShortTextsAndCutsLongOnesWithTheCount) {
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string want;
  };
  const std::string e = "\xC3\xA9";  // é: two bytes
  const Case cases[] = {
      {"empty", "", 0, ""},
      {"exactly the limit", std::string(40, 'a'), 40, std::string(40, 'a')},
      // The note takes 3 + 14 + 2 digits of 41 = 19 bytes, so 21 bytes of text stay.
      {"one byte over", std::string(41, 'a'), 40, std::string(21, 'a') + "\xE2\x80\xA6 (20 more bytes)"},
      // 21 bytes would end inside the tenth é: the cut moves back to its start.
      {"never inside a character", "ab" + repeat(e, 30), 40, "ab" + repeat(e, 9) + "\xE2\x80\xA6 (42 more bytes)"},
      // Stray continuation bytes: the cut moves back three at most and then takes them as they are.
      {"invalid bytes", std::string(61, '\x80'), 40, std::string(18, '\x80') + "\xE2\x80\xA6 (43 more bytes)"},
      {"a limit smaller than the note", std::string(100, 'a'), 5, "\xE2\x80\xA6 (100 more bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cutText(c.in, c.limit), c.want);
  }
}

TEST(CutText, StaysWithinTheLimitForEverySizeAndCountsWhatItLeftOut) {
  const std::string text = repeat("\xF0\x9F\x98\x80xx", 1000);  // a four-byte character now and then
  for (size_t limit = 21; limit < 300; ++limit) {  // 21: the note alone, for 6000 bytes
    SCOPED_TRACE(limit);
    const std::string cut = cutText(text, limit);
    ASSERT_LE(cut.size(), limit);
    const size_t head = cut.find("\xE2\x80\xA6 (");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(text.compare(0, head, cut, 0, head), 0);
    EXPECT_NE(static_cast<unsigned char>(text[head]) & 0xC0, 0x80u) << "cut inside a character";
    EXPECT_EQ(cut.substr(head + 5), std::to_string(text.size() - head) + " more bytes)");
  }
}

}  // namespace
}  // namespace common
