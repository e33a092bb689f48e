#pragma once
// Memory that one query frees can be kept for the next one for a few seconds before it goes back
// to the system. Fresh memory is dear: the kernel zeroes every page, and in a virtual machine the
// host often has to back the page first (measured on our build machines: memory the process gave
// back three seconds earlier is written at 0.5 GB/s the next time, memory kept at 14 GB/s). The
// panels of a dashboard query together, so the next query tends to come within that time.
//   class ParserPool final : public common::IdleReleasable { ... };
//   pool.keep(std::move(parser), now);       // under the pool's own lock
//   common::releaseWhenIdle(pool);           // after it, outside that lock
// One thread of the process calls releaseIdle on the pools that asked, about once a second, and
// ends when they keep nothing; tests call releaseIdle themselves with the time points they need.

#include <chrono>

namespace common {

using IdleClock = std::chrono::steady_clock;

// How long kept memory waits for the next user before it goes back to the system.
inline constexpr IdleClock::duration kKeepIdle = std::chrono::seconds(5);

// The latest keeping time that is due for release at `now`: now - kKeepIdle, or the clock's
// earliest time where that would go below it.
inline IdleClock::time_point idleCutoff(IdleClock::time_point now) {
  return now < IdleClock::time_point::min() + kKeepIdle ? IdleClock::time_point::min() : now - kKeepIdle;
}

// Something that keeps freed memory for reuse.
class IdleReleasable {
 public:
  // Gives back to the system what was kept at or before `now - kKeepIdle`, and tells whether
  // anything is still kept. Called from the release thread; must be safe beside the pool's users.
  // Never throws: it runs on that thread and from releaseWhenIdle, itself called from destructors.
  virtual bool releaseIdle(IdleClock::time_point now) noexcept = 0;

 protected:
  ~IdleReleasable() = default;
};

// Has the release thread call pool.releaseIdle until the pool keeps nothing. Call after keeping
// something, without holding the pool's lock. `pool` must live until the process ends. Where no
// thread can be started, or memory is short, the pool is told to release everything at once.
// Never throws, so that destructors that free into a pool may call it.
void releaseWhenIdle(IdleReleasable& pool) noexcept;

}  // namespace common
