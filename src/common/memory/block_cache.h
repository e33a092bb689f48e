#pragma once
// Freed memory blocks of middle size, kept a few seconds for the next query's buffers. Such blocks
// (a 100,000-row frame has a dozen of 64 KiB to 1 MiB) would come from the C library's heaps,
// which give them back to the system as soon as they are freed at a heap's end: the next query
// then faulted them in again page by page. Blocks are mapped in sizes of powers of two, so that a
// freed one fits the next request of its size class.
//   void* p = cache.take(200'000);   // a 256 KiB block, kept or new
//   cache.keep(p, 200'000);          // back for the next user, for kKeepIdle at most
// Thread-safe (a KeptForReuse list). Used by LargeAllocator through blockCache(); tests make their own.

#include <cstddef>
#include <utility>

#include "common/memory/kept_for_reuse.h"

namespace common::memory {

class BlockCache {
 public:
  // Blocks of kMinBytes up to, not including, kMaxBlockBytes.
  static constexpr size_t kMinBytes = size_t{64} << 10;
  static constexpr size_t kMaxBlockBytes = size_t{1} << 20;
  // At most this much is kept; blocks freed beyond it go back at once.
  static constexpr size_t kMaxKeptBytes = size_t{64} << 20;

  explicit BlockCache(ReuseHooks hooks = {});

  // A block of at least `bytes` (kMinBytes <= bytes < kMaxBlockBytes): the last one kept of its
  // size class, or a new one; nullptr when the system refuses.
  void* take(size_t bytes);
  // Takes back a block that take(bytes) gave, with the same `bytes`. Never throws: blocks come
  // back from containers' deallocation.
  void keep(void* block, size_t bytes) noexcept;

  // Unmaps what was kept at or before idleCutoff(now); tells whether anything is still kept.
  bool releaseIdle(IdleClock::time_point now) noexcept { return kept_.releaseIdle(now); }
  size_t keptBlocks() const { return kept_.size(); }

 private:
  // A mapped block, unmapped when destroyed.
  class Mapped {
   public:
    Mapped(void* block, size_t bytes) noexcept : block_(block), bytes_(bytes) {}
    Mapped(Mapped&& other) noexcept : block_(std::exchange(other.block_, nullptr)), bytes_(other.bytes_) {}
    Mapped& operator=(Mapped&& other) noexcept;
    ~Mapped();
    void* release() noexcept { return std::exchange(block_, nullptr); }

   private:
    void* block_;
    size_t bytes_;
  };

  KeptForReuse<Mapped> kept_;
};

// The process's cache, released by the process's releaser. Never destroyed.
BlockCache& blockCache();

}  // namespace common::memory
