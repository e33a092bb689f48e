#include "common/memory/kept_for_reuse.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace common::memory {
namespace {

using namespace std::chrono_literals;

// A list on a clock the test sets, counting the requests to be released later.
struct Fixture {
  IdleClock::time_point now{std::chrono::hours(100)};
  std::vector<IdleRelease> asked;
  ReuseHooks hooks() {
    return {.now = [this] { return now; }, .releaseLater = [this](IdleRelease r) { asked.push_back(r); }};
  }
};

// Items that count how many of them are alive, so a test sees what was freed.
struct Counted {
  explicit Counted(int v, std::shared_ptr<int> alive) : value(v), alive_(std::move(alive)) { ++*alive_; }
  Counted(Counted&& o) noexcept = default;
  Counted& operator=(Counted&& o) noexcept = default;
  ~Counted() {
    if (alive_) --*alive_;
  }
  int value;

 private:
  std::shared_ptr<int> alive_;
};

TEST(KeptForReuse, TakesTheLargestOrTheNewestOfASizeAndDropsTheSmallestBeyondItsCount) {
  Fixture f;
  auto alive = std::make_shared<int>(0);
  KeptForReuse<Counted> kept({.maxItems = 3}, f.hooks());
  EXPECT_FALSE(kept.keep(Counted(1, alive), 100).has_value());
  EXPECT_FALSE(kept.keep(Counted(2, alive), 300).has_value());
  EXPECT_FALSE(kept.keep(Counted(3, alive), 100).has_value());
  auto dropped = kept.keep(Counted(4, alive), 200);  // over the count: the oldest of the smallest goes
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->value, 1);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.takeNewestOf(100)->value, 3);
  EXPECT_FALSE(kept.takeNewestOf(100).has_value());
  EXPECT_EQ(kept.takeLargest()->value, 2);
  EXPECT_EQ(kept.size(), 1u);
  ASSERT_FALSE(f.asked.empty());
  EXPECT_EQ(f.asked.front().owner, &kept);
  dropped.reset();
  EXPECT_EQ(*alive, 1);  // only item 4 is left, inside the list
}

TEST(KeptForReuse, RefusesWhatWouldPassItsBytesAndAsksNoReleaseForIt) {
  Fixture f;
  KeptForReuse<int> kept({.maxItems = 10, .maxBytes = 1000}, f.hooks());
  EXPECT_FALSE(kept.keep(1, 600).has_value());
  EXPECT_EQ(kept.keep(2, 401), std::optional<int>(2));
  EXPECT_FALSE(kept.keep(3, 400).has_value());  // exactly at the limit
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(f.asked.size(), 2u);
}

TEST(KeptForReuse, ReleasesWhatWasKeptForTheIdleTimeAndNothingSooner) {
  Fixture f;
  auto alive = std::make_shared<int>(0);
  KeptForReuse<Counted> kept({.maxItems = 4}, f.hooks());
  const IdleClock::time_point start = f.now;
  kept.keep(Counted(1, alive), 10);
  f.now = start + 3s;
  kept.keep(Counted(2, alive), 10);
  EXPECT_TRUE(kept.releaseIdle(start + kKeepIdle - 1ms));
  EXPECT_EQ(*alive, 2);
  EXPECT_TRUE(kept.releaseIdle(start + kKeepIdle));  // the first one's time is up
  EXPECT_EQ(*alive, 1);
  // The releaser calls through the registered function.
  const IdleRelease r = f.asked.back();
  EXPECT_FALSE(r.release(r.owner, start + 3s + kKeepIdle));
  EXPECT_EQ(*alive, 0);
  EXPECT_FALSE(kept.releaseIdle(IdleClock::time_point::max()));
}

}  // namespace
}  // namespace common::memory
