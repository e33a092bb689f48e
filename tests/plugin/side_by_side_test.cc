// The bounded side-by-side runner of a request's queries.
#include "plugin/side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace plugin {
namespace {

// Tasks that each wait until `expected` of them are running at once; they give up after a
// bounded wait, so a runner that runs them one by one fails the test instead of hanging it.
struct Rendezvous {
  explicit Rendezvous(size_t expected) : expected(expected) {}
  bool arriveAndWait() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= expected; });
  }
  const size_t expected;
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
};

TEST(SideBySide, ThreeTasksRunAtTheSameTime) {
  Rendezvous meet(3);
  std::vector<int> met(3, 0);
  runSideBySide(3, kMaxQueriesAtOnce, [&](size_t i) { met[i] = meet.arriveAndWait() ? 1 : 0; });
  EXPECT_EQ(met, (std::vector<int>{1, 1, 1}));
}

TEST(SideBySide, RunsEveryTaskOnceAndNeverMoreThanTheBoundAtOnce) {
  for (size_t count : {0u, 1u, 9u, 10u, 11u, 57u}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    std::atomic<size_t> running{0}, most{0};
    runSideBySide(count, kMaxQueriesAtOnce, [&](size_t i) {
      const size_t now = ++running;
      for (size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      ++runs[i];
      std::this_thread::yield();
      --running;
    });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_LE(most.load(), kMaxQueriesAtOnce);
  }
}

TEST(SideBySide, ATaskThatThrowsLeavesTheOthersToRunAndItsErrorComesBack) {
  std::vector<std::atomic<int>> runs(20);
  EXPECT_THROW(runSideBySide(20, 4,
                             [&](size_t i) {
                               ++runs[i];
                               if (i == 3) throw std::runtime_error("task 3");
                             }),
               std::runtime_error);
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

}  // namespace
}  // namespace plugin
