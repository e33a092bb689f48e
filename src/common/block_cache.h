#pragma once
// Freed memory blocks of middle size, kept a few seconds for the next query's buffers. Such blocks
// (a 100,000-row frame has a dozen of 64 KiB to 1 MiB) would come from the C library's heaps,
// which give them back to the system as soon as they are freed at a heap's end: the next query
// then faulted them in again page by page (about 1,500 faults, 18 ms of a 60 ms query). Blocks are
// mapped in sizes of powers of two, so that a freed one fits the next request of its size class.
//   void* p = cache.take(200'000);   // a 256 KiB block, kept or new
//   cache.keep(p, 200'000);          // back for the next user, for kKeepIdle at most
// Thread-safe. Used by HugePageAllocator through blockCache(); tests make their own.

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "common/idle_release.h"

namespace common {

class BlockCache final : public IdleReleasable {
 public:
  // Blocks of kMinBytes up to, not including, kMaxBlockBytes.
  static constexpr size_t kMinBytes = size_t{64} << 10;
  static constexpr size_t kMaxBlockBytes = size_t{1} << 20;
  // At most this much is kept; blocks freed beyond it go back at once.
  static constexpr size_t kMaxKeptBytes = size_t{64} << 20;
  using Clock = IdleClock;

  // `clock` tells the time of keeping; `releaseLater` is asked to call releaseIdle until nothing
  // is kept (releaseWhenIdle for the process's cache).
  BlockCache(std::function<Clock::time_point()> clock, std::function<void(IdleReleasable&)> releaseLater);
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // A block of at least `bytes` (kMinBytes <= bytes < kMaxBlockBytes): the last one kept of its
  // size class, or a new one; nullptr when the system refuses.
  void* take(size_t bytes);
  // Takes back a block that take(bytes) gave, with the same `bytes`. Never throws: blocks come
  // back from containers' deallocation.
  void keep(void* block, size_t bytes) noexcept;

  bool releaseIdle(Clock::time_point now) noexcept override;
  size_t keptBlocks() const;

 private:
  struct Kept {
    void* block;
    size_t bytes;  // its size class
    Clock::time_point since;
  };

  std::function<Clock::time_point()> clock_;
  std::function<void(IdleReleasable&)> releaseLater_;
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;  // oldest first; room for as many as fit kMaxKeptBytes is reserved
  size_t keptBytes_ = 0;
};

// The process's cache, released by the process's release thread. Never destroyed.
BlockCache& blockCache();

}  // namespace common
