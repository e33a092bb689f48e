/*
 * Passes the allocator's middle-sized blocks to and from the process's block cache.
 */
#include "common/memory/large_allocator.h"

#include "common/memory/block_cache.h"

namespace common::memory::detail {

// The allocator picks blocks by these bounds, so they must match the cache's own.
static_assert(kReusedBlockBytes == BlockCache::kMinBytes && kHugePageBytes == BlockCache::kMaxBlockBytes);

void* takeReusedBlock(size_t bytes) { return blockCache().take(bytes); }

void keepReusedBlock(void* p, size_t bytes) noexcept { blockCache().keep(p, bytes); }

}  // namespace common::memory::detail
