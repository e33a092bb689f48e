#include "sdk/http/multi_pool.h"

#include <algorithm>
#include <new>
#include <utility>

namespace sdk::detail {

MultiPool::Lease MultiPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Handle handle = std::move(idle_.back().handle);
      idle_.pop_back();
      return Lease(this, std::move(handle));
    }
  }
  Handle handle(curl_multi_init());
  if (handle && curl_multi_setopt(handle.get(), CURLMOPT_MAXCONNECTS, options_.maxConnects) != CURLM_OK) handle.reset();
  return Lease(this, std::move(handle));
}

size_t MultiPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void MultiPool::give(Handle handle) {
  // Closed outside the lock: closing a connection may write a TLS close message.
  std::vector<Idle> closing;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (options_.idleTimeout > std::chrono::nanoseconds::zero()) {
      // The longest unused are first.
      const auto fresh = std::find_if(idle_.begin(), idle_.end(),
                                      [&](const Idle& i) { return now - i.since < options_.idleTimeout; });
      std::move(idle_.begin(), fresh, std::back_inserter(closing));
      idle_.erase(idle_.begin(), fresh);
    }
    if (idle_.size() < options_.maxIdle) {
      try {
        idle_.push_back({std::move(handle), now});
      } catch (const std::bad_alloc&) {
      }
    }
  }
  // `handle`, when not kept, and `closing` are closed here.
}

}  // namespace sdk::detail
