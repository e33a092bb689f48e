/*
 * Checks the allocator through the containers built on it: values survive growth from small blocks
 * to mapped ones, impossible sizes throw, and a freed middle-sized buffer passes through the
 * process-wide block cache to the next one of its class.
 */
#include "common/memory/large_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>

#include "common/memory/block_cache.h"

namespace common::memory {
namespace {

TEST(LargeAllocator, GrowsAcrossTheLargeSizeKeepingEveryValue) {
  LargeVector<uint32_t> values;
  const size_t n = 3 * kHugePageBytes / sizeof(uint32_t);  // small blocks first, then mapped ones
  for (size_t i = 0; i < n; ++i) values.push_back(static_cast<uint32_t>(i * 2654435761u));
  // A step of 4099 values is 16396 bytes, 12 more than four 4 KiB pages, so the probes land at
  // shifting offsets within the pages.
  for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(values[i], static_cast<uint32_t>(i * 2654435761u)) << i;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(values.data()) % (uintptr_t{2} << 20), 0u);  // starts on a huge page

  LargeString text(kHugePageBytes + 1, 'x');
  text += "end";
  EXPECT_EQ(text.substr(text.size() - 4), "xend");
}

TEST(LargeAllocator, RefusesWhatCannotBeMapped) {
  LargeAllocator<char> alloc;
  EXPECT_THROW((void)alloc.allocate(static_cast<size_t>(-1) - 4096), std::bad_alloc);
  // Here the byte count itself overflows: a quarter of the largest size_t times 8 bytes.
  EXPECT_THROW((void)LargeAllocator<uint64_t>().allocate(static_cast<size_t>(-1) / 4), std::bad_array_new_length);
}

TEST(LargeAllocator, SendsMiddleBlocksThroughTheProcesssBlockCache) {
  auto middle = std::make_unique<LargeVector<char>>(BlockCache::kMinBytes);
  const void* block = middle->data();
  // Other code in the process may have left blocks in the shared cache, so counts are compared
  // with this one.
  const size_t kept = blockCache().keptBlocks();
  middle.reset();
  EXPECT_EQ(blockCache().keptBlocks(), kept + 1);  // it waits for the next buffer of its class
  LargeVector<char> again(BlockCache::kMinBytes);
  EXPECT_EQ(static_cast<const void*>(again.data()), block);
  EXPECT_EQ(blockCache().keptBlocks(), kept);
}

}  // namespace
}  // namespace common::memory
