#pragma once
// A stand-in for blocking sleeps: waits return at once and move a fake clock instead, so tests
// assert timelines exactly without spending real time. A wait whose cancel token is stopped, also
// by the observer during the wait, moves the clock by nothing, as a woken wait takes no time.
//   test::FakeSleeper clock;  client.sleep = clock.sleeper();  ... EXPECT_EQ(clock.waits(), ...);
// Thread-safe; one clock may serve several threads (their waits then add up on one timeline).

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace test {

class FakeSleeper {
 public:
  // Called at the start of every wait with the time before it; lets a test note what happened
  // before each wait (for example how many requests a server has seen).
  using Observer = std::function<void(std::chrono::seconds now, std::chrono::seconds wait)>;

  std::function<void(std::chrono::seconds, std::stop_token)> sleeper() {
    return [this](std::chrono::seconds d, std::stop_token cancel) { sleep(d, cancel); };
  }
  void setObserver(Observer o) {
    std::lock_guard lock(mu_);
    observer_ = std::move(o);
  }

  std::vector<std::chrono::seconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::chrono::seconds now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  void sleep(std::chrono::seconds d, const std::stop_token& cancel) {
    std::lock_guard lock(mu_);
    if (observer_) observer_(now_, d);
    waits_.push_back(d);
    if (cancel.stop_requested()) return;
    if (d > std::chrono::seconds(0)) now_ += d;  // a wait of zero or less returns at once
  }

  mutable std::mutex mu_;
  std::vector<std::chrono::seconds> waits_;
  std::chrono::seconds now_{0};
  Observer observer_;
};

}  // namespace test
