#include "common/idle_release.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace common {
namespace {

constexpr IdleClock::duration kTick = std::chrono::seconds(1);

struct Releaser {
  std::mutex mutex;
  std::condition_variable wake;  // never notified: the thread only waits out its tick
  std::vector<IdleReleasable*> pools;
  bool running = false;
  bool asked = false;  // a pool asked since the thread last looked
};

// Never destroyed: the detached thread may still run while the process exits. Made in static
// storage, as its first use may come from a destructor, where an allocation must not throw.
Releaser& releaser() {
  alignas(Releaser) static unsigned char storage[sizeof(Releaser)];
  static Releaser* const r = new (storage) Releaser;
  return *r;
}

void releaseLoop(Releaser& r) noexcept {
  std::unique_lock lock(r.mutex);
  for (;;) {
    r.wake.wait_for(lock, kTick);
    r.asked = false;
    bool kept = false;
    // Pools are only ever added at the end, so each is read under the lock and released outside
    // it; nothing is copied, so this thread never needs memory.
    for (size_t i = 0; i < r.pools.size(); ++i) {
      IdleReleasable* const pool = r.pools[i];
      lock.unlock();
      kept = pool->releaseIdle(IdleClock::now()) || kept;
      lock.lock();
    }
    // A pool that kept something after its releaseIdle above has set `asked` since.
    if (!kept && !r.asked) {
      r.running = false;
      return;
    }
  }
}

}  // namespace

void releaseWhenIdle(IdleReleasable& pool) noexcept {
  Releaser& r = releaser();
  {
    std::lock_guard lock(r.mutex);
    try {
      if (std::find(r.pools.begin(), r.pools.end(), &pool) == r.pools.end()) r.pools.push_back(&pool);
      r.asked = true;
      if (r.running) return;
      std::thread([&r] { releaseLoop(r); }).detach();
      r.running = true;
      return;
    } catch (const std::system_error&) {
      // No thread: nothing may stay kept with no one to release it.
    } catch (const std::bad_alloc&) {
      // No room to list the pool or to start the thread: the same.
    }
  }
  pool.releaseIdle(IdleClock::time_point::max());
}

}  // namespace common
