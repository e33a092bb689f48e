// The executor of best-effort work: bounded, and shut down within a deadline.
#include "sdk/host/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

namespace sdk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A task that runs until its token is stopped, and says it started and how it ended.
struct HeldTask {
  std::latch started{1};
  std::atomic<bool> cut{false};
  BackgroundTasks::Task task() {
    return [this](std::stop_token stop) {
      started.count_down();
      std::mutex mu;
      std::condition_variable_any never;
      std::unique_lock lock(mu);
      never.wait(lock, stop, [] { return false; });
      cut = true;
    };
  }
};

TEST(BackgroundTasks, DropsWhatComesBeyondItsQueueAndCutsTheRunningAtTheDeadline) {
  BackgroundTasks tasks({.threads = 1, .maxQueued = 2});
  HeldTask held;
  ASSERT_TRUE(tasks.post(held.task()));
  held.started.wait();
  std::atomic<int> ran{0};
  auto counted = [&ran](std::stop_token) { ++ran; };
  EXPECT_TRUE(tasks.post(counted));
  EXPECT_TRUE(tasks.post(counted));
  EXPECT_FALSE(tasks.post(counted)) << "two wait already";

  tasks.shutdown(Clock::now());  // no time left
  EXPECT_TRUE(held.cut.load());
  EXPECT_EQ(ran.load(), 0) << "queued tasks are dropped once the deadline has passed";
  EXPECT_FALSE(tasks.post(counted)) << "nothing is taken after shutdown";
}

TEST(BackgroundTasks, ShutdownLetsQueuedTasksFinishWithinTheDeadline) {
  BackgroundTasks tasks({.threads = 2, .maxQueued = 64});
  std::mutex mu;
  std::vector<std::string> done;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tasks.post([&, i](std::stop_token stop) {
      std::lock_guard lock(mu);
      done.push_back(std::to_string(i) + (stop.stop_requested() ? " cut" : ""));
    }));
  }
  tasks.shutdown(Clock::now() + 1h);  // returns as soon as they are done
  std::lock_guard lock(mu);
  EXPECT_EQ(done.size(), 40u);
  for (const std::string& d : done) EXPECT_EQ(d.find("cut"), std::string::npos) << d;
}

}  // namespace
}  // namespace sdk
