#include "common/memory/idle_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "common/memory/kept_for_reuse.h"

namespace common::memory {
namespace {

using namespace std::chrono_literals;

// An owner that says it keeps something for its first `keptRounds` calls.
struct Owner {
  explicit Owner(int rounds) : keptRounds(rounds) {}
  const int keptRounds;
  std::atomic<int> calls = 0;
  std::vector<IdleClock::time_point> times;  // written by the release thread, read after it ends

  static bool release(void* self, IdleClock::time_point now) noexcept {
    auto& o = *static_cast<Owner*>(self);
    o.times.push_back(now);
    return ++o.calls <= o.keptRounds;
  }
  IdleRelease registration() { return {&Owner::release, this}; }
};

TEST(IdleReleaser, CallsEachReleaseWithItsClocksTimeUntilNothingIsKept) {
  const IdleClock::time_point fake{std::chrono::hours(7)};
  Owner a(3);
  Owner b(1);
  {
    // The first round comes a tick after the first request, so all three are in by then unless
    // this thread stalls for the whole tick; then a's rounds start one earlier.
    IdleReleaser releaser({.now = [fake] { return fake; }, .tick = 20ms});
    releaser.releaseWhenIdle(a.registration());
    releaser.releaseWhenIdle(b.registration());
    releaser.releaseWhenIdle(a.registration());  // asked twice, listed once
  }  // waits for the thread, which ends once neither keeps anything
  EXPECT_GE(a.calls, 4);
  EXPECT_LE(a.calls, 5);
  EXPECT_GE(b.calls, 2);
  EXPECT_LE(a.calls - b.calls, 1);  // every round calls every release listed by then
  for (IdleClock::time_point t : a.times) EXPECT_EQ(t, fake);
  for (IdleClock::time_point t : b.times) EXPECT_EQ(t, fake);
}

TEST(IdleReleaser, StartsAgainWhenAskedAfterItsThreadEnded) {
  Owner a(0);
  IdleReleaser releaser({.now = [] { return IdleClock::now(); }, .tick = 1ms});
  releaser.releaseWhenIdle(a.registration());
  for (int i = 0; i < 2000 && releaser.running(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(releaser.running());
  EXPECT_EQ(a.calls, 1);
  releaser.releaseWhenIdle(a.registration());
  for (int i = 0; i < 2000 && releaser.running(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(a.calls, 2);
}

// One real run: a kept list on the real clock whose item was kept kKeepIdle ago is emptied by the
// release thread within a tick or two.
TEST(IdleReleaser, EmptiesAKeptListOnTheRealClock) {
  IdleReleaser releaser({.now = [] { return IdleClock::now(); }, .tick = 10ms});
  KeptForReuse<int> kept({.maxItems = 2}, {.now = [] { return IdleClock::now() - kKeepIdle; },
                                           .releaseLater = [&](IdleRelease r) { releaser.releaseWhenIdle(r); }});
  kept.keep(1, 8);
  for (int i = 0; i < 500 && kept.size() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(kept.size(), 0u);
}

}  // namespace
}  // namespace common::memory
