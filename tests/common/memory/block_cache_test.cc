/*
 * Takes, keeps and releases blocks by hand on a clock that moves only when a test moves it. The
 * hooks count requests for a later release without acting on them, so the tests call releaseIdle
 * themselves with the time they want. Pointer identity and the number of kept blocks then show
 * which size class a request fell in.
 */
#include "common/memory/block_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace common::memory {
namespace {

using namespace std::chrono_literals;

// The hooks hold a pointer to this object, so it is declared before the cache that calls them.
struct FakeTime {
  IdleClock::time_point now{};
  int releaseRequests = 0;
  ReuseHooks hooks() {
    return {.now = [this] { return now; }, .releaseLater = [this](IdleRelease) { ++releaseRequests; }};
  }
};

TEST(BlockCache, HandsAFreedBlockToTheNextRequestOfItsSizeClass) {
  FakeTime t;
  BlockCache cache(t.hooks());
  void* a = cache.take(200'000);  // a 256 KiB block
  ASSERT_NE(a, nullptr);
  std::memset(a, 0x5a, 256 << 10);  // all of its size class is usable
  cache.keep(a, 200'000);
  EXPECT_EQ(t.releaseRequests, 1);
  void* other = cache.take(600'000);  // another class: a new block
  EXPECT_NE(other, a);
  EXPECT_EQ(cache.take(150'000), a);  // same class
  // The old byte survives, so a reused block comes back uncleared.
  EXPECT_EQ(static_cast<unsigned char*>(a)[12345], 0x5a);
  EXPECT_EQ(cache.keptBlocks(), 0u);
  cache.keep(a, 150'000);
  cache.keep(other, 600'000);
  EXPECT_EQ(cache.keptBlocks(), 2u);
  EXPECT_FALSE(cache.releaseIdle(IdleClock::time_point::max()));
}

TEST(BlockCache, GivesBackWhatWasKeptForTheIdleTimeAndKeepsNoMoreThanItsLimit) {
  FakeTime t;
  BlockCache cache(t.hooks());
  t.now += 100s;
  cache.keep(cache.take(BlockCache::kMinBytes), BlockCache::kMinBytes);
  t.now += 2s;
  // One byte more is another class; in the same class this take would get the first block back and
  // leave one kept, not two.
  cache.keep(cache.take(BlockCache::kMinBytes + 1), BlockCache::kMinBytes + 1);
  // Kept at 100 s and 102 s: this is 1 ms before the first block is due.
  EXPECT_TRUE(cache.releaseIdle(t.now + kKeepIdle - 2s - 1ms));
  EXPECT_EQ(cache.keptBlocks(), 2u);
  EXPECT_TRUE(cache.releaseIdle(t.now + kKeepIdle - 2s));  // the first one's time is up
  EXPECT_EQ(cache.keptBlocks(), 1u);
  EXPECT_FALSE(cache.releaseIdle(t.now + kKeepIdle));
  EXPECT_EQ(cache.keptBlocks(), 0u);

  // Blocks freed beyond the limit go back at once.
  constexpr size_t kBlock = BlockCache::kMaxBlockBytes - 1;  // the 1 MiB class
  std::vector<void*> blocks;
  // All are taken before the first is kept, or a take would reuse an earlier block; `<=` makes one
  // more than the limit holds.
  for (size_t i = 0; i <= BlockCache::kMaxKeptBytes / BlockCache::kMaxBlockBytes; ++i) blocks.push_back(cache.take(kBlock));
  for (void* b : blocks) cache.keep(b, kBlock);
  EXPECT_EQ(cache.keptBlocks(), BlockCache::kMaxKeptBytes / BlockCache::kMaxBlockBytes);
  EXPECT_FALSE(cache.releaseIdle(IdleClock::time_point::max()));
}

}  // namespace
}  // namespace common::memory
