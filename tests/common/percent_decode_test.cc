/*
 * Decodes each input twice, once copying broken escapes through and once stopping at the first,
 * whose offset is returned.
 */
#include "common/percent_decode.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(PercentDecode, DecodesEscapesAndTreatsBrokenOnesAsAsked) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view kept;  // KeepAsWritten
    size_t refusedAt;       // Refuse: npos, or the broken escape's offset
  };
  constexpr size_t kAll = std::string::npos;
  // In "a%zzb%41" the broken escape stays and decoding goes on, so %41 still becomes A; refusing
  // reports 1, the offset of its percent sign.
  const Case cases[] = {
      {"plain", "p@ss", "p@ss", kAll},
      {"either case of hex digit", "a%2fb%2Fc%40", "a/b/c@", kAll},
      {"a byte that is no UTF-8", "%ff", "\xff", kAll},
      {"not hex", "a%zzb%41", "a%zzbA", 1},
      {"cut at the end", "ab%4", "ab%4", 2},
      {"a lone percent", "%", "%", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old content shows that the output is replaced, not appended to.
    std::string out = "left over";
    EXPECT_EQ(percentDecode(c.in, out, BrokenEscapes::KeepAsWritten), kAll);
    EXPECT_EQ(out, c.kept);
    EXPECT_EQ(percentDecode(c.in, out, BrokenEscapes::Refuse), c.refusedAt);
  }
}

}  // namespace
}  // namespace common
