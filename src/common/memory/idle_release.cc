#include "common/memory/idle_release.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace common::memory {

IdleReleaser::IdleReleaser(Timing timing) : timing_(std::move(timing)) {}

IdleReleaser::~IdleReleaser() {
  std::thread last;
  {
    std::lock_guard lock(mutex_);
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

void IdleReleaser::loop() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, timing_.tick);
    asked_ = false;
    bool kept = false;
    // Releases are only ever added at the end, so each is read under the lock and called outside
    // it; nothing is copied, so this thread never needs memory.
    for (size_t i = 0; i < releases_.size(); ++i) {
      const IdleRelease r = releases_[i];
      lock.unlock();
      kept = r.release(r.owner, timing_.now()) || kept;
      lock.lock();
    }
    // An owner that kept something after its release above has set `asked_` since.
    if (!kept && !asked_) {
      running_ = false;
      return;
    }
  }
}

void IdleReleaser::releaseWhenIdle(IdleRelease r) noexcept {
  {
    std::lock_guard lock(mutex_);
    try {
      if (std::find(releases_.begin(), releases_.end(), r) == releases_.end()) releases_.push_back(r);
      asked_ = true;
      if (running_) return;
      // The last thread has left its loop (it set running_ under this lock): it only has to end.
      if (thread_.joinable()) thread_.join();
      thread_ = std::thread([this] { loop(); });
      if (timing_.detachThreads) thread_.detach();
      running_ = true;
      return;
    } catch (const std::system_error&) {
      // No thread: nothing may stay kept with no one to release it.
    } catch (const std::bad_alloc&) {
      // No room to list the release or to start the thread: the same.
    }
  }
  r.release(r.owner, IdleClock::time_point::max());
}

bool IdleReleaser::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

IdleReleaser& processReleaser() {
  // Never destroyed: its thread may still run while the process exits. Made in static storage, as
  // its first use may come from a destructor, where an allocation must not throw.
  alignas(IdleReleaser) static unsigned char storage[sizeof(IdleReleaser)];
  static IdleReleaser* const releaser =
      new (storage) IdleReleaser({.now = [] { return IdleClock::now(); }, .tick = std::chrono::seconds(1), .detachThreads = true});
  return *releaser;
}

void releaseWhenIdle(IdleRelease r) noexcept { processReleaser().releaseWhenIdle(r); }

}  // namespace common::memory
