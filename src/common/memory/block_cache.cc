/*
 * Serves blocks by power-of-two size, kept ones before new mappings; take and keep each derive
 * that size from the caller's byte count.
 */
#include "common/memory/block_cache.h"

#include <bit>
#include <new>

#include "sdk/platform/pages.h"

namespace common::memory {

BlockCache::Mapped& BlockCache::Mapped::operator=(Mapped&& other) noexcept {
  if (this != &other) {
    if (block_) sdk::platform::unmapPages(block_, bytes_);
    block_ = std::exchange(other.block_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

BlockCache::Mapped::~Mapped() {
  if (block_) sdk::platform::unmapPages(block_, bytes_);
}

// 1,024 blocks of the smallest size already make 64 MiB.
BlockCache::BlockCache(ReuseHooks hooks)
    : kept_({.maxItems = kMaxKeptBytes / kMinBytes, .maxBytes = kMaxKeptBytes}, std::move(hooks)) {}

void* BlockCache::take(size_t bytes) {
  const size_t size = std::bit_ceil(bytes);
  // release() empties the wrapper, whose destructor would otherwise unmap the block being
  // returned.
  if (auto kept = kept_.takeNewestOf(size)) return kept->release();
  return sdk::platform::mapPages(size);
}

void BlockCache::keep(void* block, size_t bytes) noexcept {
  // Must round as take does: 200,000 gives 262,144 in both, the length to unmap.
  const size_t size = std::bit_ceil(bytes);
  kept_.keep(Mapped(block, size), size);  // one refused is unmapped here
}

BlockCache& blockCache() {
  static BlockCache* const cache = new BlockCache();
  return *cache;
}

}  // namespace common::memory
