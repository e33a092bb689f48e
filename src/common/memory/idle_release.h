#pragma once
// Memory that one query frees can be kept for the next one for a few seconds before it goes back
// to the system. Fresh memory is dear: the kernel zeroes every page, and in a virtual machine the
// host often has to back the page first. The panels of a dashboard query together, so the next
// query tends to come within that time.
//   memory::releaseWhenIdle({&releaseMine, this});   // after keeping something, outside any lock
// An IdleReleaser runs one thread while anything asked: each tick it calls every registered
// release, and it ends when none keeps anything. Thread-safe; `mutex_` guards the list and state.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace common::memory {

using IdleClock = std::chrono::steady_clock;

// How long kept memory waits for the next user before it goes back to the system.
inline constexpr IdleClock::duration kKeepIdle = std::chrono::seconds(5);

// The latest keeping time that is due for release at `now`: now - kKeepIdle, or the clock's
// earliest time where that would go below it.
inline IdleClock::time_point idleCutoff(IdleClock::time_point now) {
  return now < IdleClock::time_point::min() + kKeepIdle ? IdleClock::time_point::min() : now - kKeepIdle;
}

// A registered release: `release(owner, now)` gives back to the system what `owner` kept at or
// before idleCutoff(now) and tells whether anything is still kept. It runs on the release thread
// beside the owner's users, so it must be safe there, and it never throws.
struct IdleRelease {
  bool (*release)(void* owner, IdleClock::time_point now) noexcept;
  void* owner;
  friend bool operator==(const IdleRelease&, const IdleRelease&) = default;
};

class IdleReleaser {
 public:
  struct Timing {
    std::function<IdleClock::time_point()> now;  // the time handed to each release
    IdleClock::duration tick;                    // the wait between two rounds
    // Leaves each thread to end on its own instead of joining it later: for a releaser that is
    // never destroyed, whose last thread nothing would ever join.
    bool detachThreads = false;
  };

  explicit IdleReleaser(Timing timing);
  IdleReleaser(const IdleReleaser&) = delete;
  IdleReleaser& operator=(const IdleReleaser&) = delete;
  // Waits for the thread to end, which it does once no release keeps anything.
  ~IdleReleaser();

  // Has the thread call `r` each tick until it keeps nothing. The owner must outlive this
  // releaser. Where no thread can be started, or memory is short, `r` is called at once with the
  // clock's latest time, so that nothing stays kept with no one to release it. Never throws, so
  // that destructors that free into a pool may call it.
  void releaseWhenIdle(IdleRelease r) noexcept;
  // Whether the thread is running.
  bool running() const;

 private:
  void loop() noexcept;

  const Timing timing_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // never notified: the thread only waits out its tick
  std::vector<IdleRelease> releases_;
  bool running_ = false;
  bool asked_ = false;  // a release was asked for since the thread last looked
  std::thread thread_;  // the current or last thread; joined before the next starts (unless detached)
};

// The process's releaser, ticking once a second on IdleClock. Never destroyed.
IdleReleaser& processReleaser();
// processReleaser().releaseWhenIdle(r).
void releaseWhenIdle(IdleRelease r) noexcept;

}  // namespace common::memory
