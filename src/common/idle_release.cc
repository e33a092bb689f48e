#include "common/idle_release.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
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

// Never destroyed: the detached thread may still run while the process exits.
Releaser& releaser() {
  static Releaser* const r = new Releaser;
  return *r;
}

void releaseLoop(Releaser& r) {
  std::unique_lock lock(r.mutex);
  for (;;) {
    r.wake.wait_for(lock, kTick);
    r.asked = false;
    const std::vector<IdleReleasable*> pools = r.pools;
    lock.unlock();
    bool kept = false;
    for (IdleReleasable* pool : pools) kept = pool->releaseIdle(IdleClock::now()) || kept;
    lock.lock();
    // A pool that kept something after its releaseIdle above has set `asked` since.
    if (!kept && !r.asked) {
      r.running = false;
      return;
    }
  }
}

}  // namespace

void releaseWhenIdle(IdleReleasable& pool) {
  Releaser& r = releaser();
  {
    std::lock_guard lock(r.mutex);
    if (std::find(r.pools.begin(), r.pools.end(), &pool) == r.pools.end()) r.pools.push_back(&pool);
    r.asked = true;
    if (r.running) return;
    try {
      std::thread([&r] { releaseLoop(r); }).detach();
      r.running = true;
      return;
    } catch (const std::system_error&) {
      // No thread: nothing may stay kept with no one to release it.
    }
  }
  pool.releaseIdle(IdleClock::time_point::max());
}

}  // namespace common
