#pragma once
// Things the process has finished with but will likely need again soon (memory blocks, JSON
// parsers, parsed documents), kept for kKeepIdle and then given back by the idle releaser. Each
// is kept with its size and the time it was kept; what a list holds is bounded by count and bytes.
//   memory::KeptForReuse<Block> kept({.maxItems = 8, .maxBytes = 64 << 20});
//   if (auto refused = kept.keep(std::move(block), bytes)) { ... it is freed here instead ... }
//   std::optional<Block> again = kept.takeLargest();
// Thread-safe; `mutex_` guards `kept_`. Nothing is destroyed under the lock and, once made, a list
// never allocates: keeping, taking and releasing run from destructors and the release thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/memory/idle_release.h"

namespace common::memory {

struct ReuseLimits {
  size_t maxItems;               // beyond it the smallest kept goes, the newest included
  size_t maxBytes = SIZE_MAX;    // an item that would pass it is refused
};

// How a list tells the time of keeping and asks for its release: the process's clock and releaser
// by default; tests give their own.
struct ReuseHooks {
  std::function<IdleClock::time_point()> now = [] { return IdleClock::now(); };
  std::function<void(IdleRelease)> releaseLater = [](IdleRelease r) { releaseWhenIdle(r); };
};

// T is movable without throwing; destroying it gives its memory back.
template <class T>
class KeptForReuse {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);

 public:
  // With the process's hooks the list must live until the process ends: the releaser keeps its
  // address.
  explicit KeptForReuse(ReuseLimits limits, ReuseHooks hooks = {}) : limits_(limits), hooks_(std::move(hooks)) {
    kept_.reserve(limits_.maxItems + 1);
  }
  KeptForReuse(const KeptForReuse&) = delete;
  KeptForReuse& operator=(const KeptForReuse&) = delete;

  // Keeps `item` of `bytes` and asks for its release later. Gives it back when it would pass
  // maxBytes, and gives back the smallest kept (the oldest of equals) when maxItems is passed;
  // the caller destroys what comes back, outside the lock.
  std::optional<T> keep(T item, size_t bytes) noexcept {
    std::optional<T> dropped;
    {
      std::lock_guard lock(mutex_);
      if (bytes > limits_.maxBytes - keptBytes_) return std::optional<T>(std::move(item));
      kept_.push_back(Kept{std::move(item), bytes, hooks_.now()});
      keptBytes_ += bytes;
      if (kept_.size() > limits_.maxItems) {
        auto smallest = kept_.begin();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
          if (it->bytes < smallest->bytes) smallest = it;
        dropped = removeLocked(smallest);
      }
    }
    hooks_.releaseLater(IdleRelease{&releaseThunk, this});
    return dropped;
  }

  // The largest kept (the newest of equals), or nullopt.
  std::optional<T> takeLargest() noexcept {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return std::nullopt;
    auto largest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->bytes >= largest->bytes) largest = it;
    return removeLocked(largest);
  }

  // The newest kept of exactly `bytes` (the likeliest to be resident still), or nullopt.
  std::optional<T> takeNewestOf(size_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.end(); it != kept_.begin();) {
      if ((--it)->bytes == bytes) return removeLocked(it);
    }
    return std::nullopt;
  }

  // Destroys what was kept at or before idleCutoff(now), one at a time outside the lock, and
  // tells whether anything is still kept.
  bool releaseIdle(IdleClock::time_point now) noexcept {
    const IdleClock::time_point cutoff = idleCutoff(now);
    for (;;) {
      std::optional<T> due;
      {
        std::lock_guard lock(mutex_);
        auto it = kept_.begin();
        while (it != kept_.end() && it->since > cutoff) ++it;
        if (it == kept_.end()) return !kept_.empty();
        due = removeLocked(it);
      }
    }  // `due` is destroyed at the end of each round, after the lock is let go
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

 private:
  struct Kept {
    T item;
    size_t bytes;
    IdleClock::time_point since;
  };

  std::optional<T> removeLocked(typename std::vector<Kept>::iterator it) noexcept {
    std::optional<T> out(std::move(it->item));
    keptBytes_ -= it->bytes;
    kept_.erase(it);
    return out;
  }

  static bool releaseThunk(void* self, IdleClock::time_point now) noexcept {
    return static_cast<KeptForReuse*>(self)->releaseIdle(now);
  }

  const ReuseLimits limits_;
  const ReuseHooks hooks_;
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;  // in the order kept; room for maxItems + 1 is reserved
  size_t keptBytes_ = 0;
};

}  // namespace common::memory
