/*
 * Maps memory in power-of-two sizes and lists returned blocks by time of return, so that later
 * requests of the same size class can have them. take looks through that list before it maps; keep
 * appends to it, then asks for releaseIdle to be run later, which unmaps the expired front. kept_
 * and keptBytes_ change together under mutex_.
 */
#include "common/block_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <new>

namespace common {
namespace {

void* mapBlock(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

BlockCache::BlockCache(std::function<Clock::time_point()> clock, std::function<void(IdleReleasable&)> releaseLater)
    : clock_(std::move(clock)), releaseLater_(std::move(releaseLater)) {
  // So that keeping a block never allocates (32 KiB).
  kept_.reserve(kMaxKeptBytes / kMinBytes);
}

void* BlockCache::take(size_t bytes) {
  const size_t size = std::bit_ceil(bytes);
  {
    std::lock_guard lock(mutex_);
    // The one kept last is the likeliest to be resident still.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->bytes != size) continue;
      void* block = it->block;
      keptBytes_ -= size;
      // erase needs a forward iterator, and next(it).base() is the one at this entry; the others
      // stay in order of age.
      kept_.erase(std::next(it).base());
      return block;
    }
  }
  return mapBlock(size);
}

void BlockCache::keep(void* block, size_t bytes) noexcept {
  const size_t size = std::bit_ceil(bytes);
  {
    std::lock_guard lock(mutex_);
    if (keptBytes_ + size <= kMaxKeptBytes) {
      // With the clock read under the lock, a clock that never runs back leaves kept_ sorted by
      // `since`, as releaseIdle needs.
      kept_.push_back(Kept{block, size, clock_()});
      keptBytes_ += size;
      block = nullptr;
    }
  }
  if (block) {
    munmap(block, size);
    return;
  }
  // Outside the lock, since releaseWhenIdle may call releaseIdle at once on this thread, which
  // locks mutex_ again.
  releaseLater_(*this);
}

bool BlockCache::releaseIdle(Clock::time_point now) noexcept {
  const Clock::time_point cutoff = idleCutoff(now);
  std::vector<Kept> released;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    const auto firstKept = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.since > cutoff; });
    try {
      released.assign(kept_.begin(), firstKept);
    } catch (const std::bad_alloc&) {
      // No room to carry them out of the lock: they go back under it.
      for (auto it = kept_.begin(); it != firstKept; ++it) munmap(it->block, it->bytes);
    }
    for (auto it = kept_.begin(); it != firstKept; ++it) keptBytes_ -= it->bytes;
    kept_.erase(kept_.begin(), firstKept);
    more = !kept_.empty();
  }
  // Still empty if the assign above ran out of memory, so nothing is unmapped twice.
  for (const Kept& k : released) munmap(k.block, k.bytes);
  return more;
}

size_t BlockCache::keptBlocks() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

BlockCache& blockCache() {
  static BlockCache* const cache =
      new BlockCache([] { return IdleClock::now(); }, [](IdleReleasable& c) { releaseWhenIdle(c); });
  return *cache;
}

}  // namespace common
