#include "common/memory/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace common::memory {
namespace {

TEST(ChoosePageSize, TakesTheSettingElseBasePagesWhereTheHostTakesFreedMemoryBack) {
  struct Case {
    const char* setting;
    bool hostReclaims;
    PageSize want;
  } cases[] = {
      {nullptr, true, PageSize::Base}, {nullptr, false, PageSize::Huge}, {"", true, PageSize::Base},
      {"on", true, PageSize::Huge},    {"off", false, PageSize::Base},   {"yes", false, PageSize::Huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + (c.hostReclaims ? ", host reclaims" : ""));
    EXPECT_EQ(choosePageSize(c.setting, c.hostReclaims), c.want);
  }
}

TEST(AdviseHugePages, IsHarmlessOnAnyRange) {
  std::string small(100, 'a');
  adviseHugePages(small.data(), small.size());
  std::string large(kHugePageBytes * 2 + 123, 'b');
  adviseHugePages(large.data() + 1, large.size() - 1);
  adviseHugePages(nullptr, 0);
  EXPECT_EQ(large[large.size() / 2], 'b');
}

TEST(ReleaseHugePages, GivesBackOnlyWholeHugePagesInsideTheRange) {
  constexpr size_t kHuge = size_t{2} << 20;
  auto* block = static_cast<char*>(detail::mapLarge(4 * kHuge));  // starts on a huge page
  ASSERT_NE(block, nullptr);
  std::memset(block, 'x', 4 * kHuge);
  // From one byte in to just short of the end: the pages in between go, the partial ones at both
  // ends keep their bytes.
  releaseHugePages(block + 1, 3 * kHuge);
  EXPECT_EQ(std::string_view(block, kHuge), std::string(kHuge, 'x'));
  EXPECT_EQ(std::string_view(block + 3 * kHuge, kHuge), std::string(kHuge, 'x'));
  // What was given back stays usable.
  std::memset(block + kHuge, 'y', 2 * kHuge);
  EXPECT_EQ(block[kHuge], 'y');
  EXPECT_EQ(block[3 * kHuge - 1], 'y');
  releaseHugePages(block + 1, kHuge);  // no whole huge page inside: nothing happens
  EXPECT_EQ(block[kHuge], 'y');
  detail::unmapLarge(block, 4 * kHuge);
}

TEST(WholeHugePagesCapacity, RoundsLargeStringsUpToWholeHugePagesOfBlock) {
  constexpr size_t kHuge = size_t{2} << 20;
  for (const size_t bytes : {kHugePageBytes, size_t{23'005'982}, 3 * kHuge - 17, 3 * kHuge - 16, 3 * kHuge}) {
    SCOPED_TRACE(bytes);
    const size_t capacity = wholeHugePagesCapacity(bytes);
    EXPECT_GE(capacity, bytes);
    EXPECT_LT(capacity - bytes, kHuge);
    EXPECT_EQ((capacity + 17) % kHuge, 0u);  // the allocator's 16 bytes and the string's NUL
  }
  EXPECT_EQ(wholeHugePagesCapacity(1000), 1000u);  // small strings are left alone
  EXPECT_EQ(wholeHugePagesCapacity(SIZE_MAX - 8), SIZE_MAX - 8);
}

}  // namespace
}  // namespace common::memory
