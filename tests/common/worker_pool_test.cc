// The process's pool of helper threads: every task once, the caller taking part, nesting,
// exceptions, a caller left alone when every worker is busy, the bound on threads.
#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace common {
namespace {

// Raises `most` to `now` if it is lower.
void noteMost(std::atomic<size_t>& most, size_t now) {
  for (size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
  }
}

// A one-way signal between threads; a wait gives up after a bounded time, so that a pool that
// never runs the other side fails the test instead of hanging it.
class Signal {
 public:
  void raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

TEST(WorkerPool, RunsEveryTaskOnceTheFirstOnTheCallerAndNoMoreThanTheBoundAtOnce) {
  struct Case {
    size_t threads, count, maxAtOnce;
  };
  for (const Case c : {Case{0, 5, 5}, Case{2, 0, 10}, Case{2, 1, 10}, Case{3, 57, 10}, Case{8, 200, 4},
                       Case{8, 30, 1}, Case{8, 30, 0}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " tasks, " << c.maxAtOnce << " at once");
    WorkerPool pool({.threads = c.threads});
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<size_t> running{0}, most{0};
    std::thread::id first;
    pool.forkJoin(c.count, c.maxAtOnce, [&](size_t i) {
      noteMost(most, ++running);
      if (i == 0) first = std::this_thread::get_id();
      ++runs[i];
      std::this_thread::yield();
      --running;
    });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    if (c.count > 0) {
      EXPECT_EQ(first, std::this_thread::get_id());
    }
    EXPECT_LE(most.load(), std::max<size_t>(c.maxAtOnce, 1));
    EXPECT_LE(pool.threads(), c.threads);
  }
}

// What the queries of one request rely on: with workers free, they really run at the same time.
TEST(WorkerPool, TasksRunAtTheSameTimeWhileWorkersAreFree) {
  WorkerPool pool({.threads = 2});
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
  std::array<bool, 3> met{};
  pool.forkJoin(3, [&](size_t i) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    met[i] = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 3; });
  });
  EXPECT_EQ(met, (std::array<bool, 3>{true, true, true}));
}

TEST(WorkerPool, ACallerRunsEveryTaskItselfWhileTheOnlyWorkerIsBusy) {
  WorkerPool pool({.threads = 1});
  Signal workerBusy, release;
  std::jthread holder([&] {
    pool.forkJoin(2, [&](size_t i) {
      if (i == 0) return (void)workerBusy.wait();  // the caller: task 1 is then the worker's
      workerBusy.raise();
      release.wait();
    });
  });
  ASSERT_TRUE(workerBusy.wait());
  std::vector<std::thread::id> ranOn(20);
  pool.forkJoin(ranOn.size(), [&](size_t i) { ranOn[i] = std::this_thread::get_id(); });
  release.raise();
  EXPECT_EQ(ranOn, std::vector<std::thread::id>(ranOn.size(), std::this_thread::get_id()));
}

TEST(WorkerPool, ForkJoinsNestedInTasksOnWorkersFinish) {
  // Each outer task, mostly on a worker, spreads its own tasks over the same pool, as a query
  // run beside others spreads its parse; more tasks want helpers than there are workers.
  WorkerPool pool({.threads = 2});
  constexpr size_t kOuter = 8, kInner = 16, kInnermost = 4;
  std::vector<std::atomic<int>> cells(kOuter * kInner * kInnermost);
  pool.forkJoin(kOuter, [&](size_t i) {
    pool.forkJoin(kInner, [&](size_t j) {
      pool.forkJoin(kInnermost, [&](size_t k) { ++cells[(i * kInner + j) * kInnermost + k]; });
    });
  });
  for (size_t c = 0; c < cells.size(); ++c) ASSERT_EQ(cells[c].load(), 1) << c;
}

TEST(WorkerPool, WhatATaskThrowsComesBackOnceEveryTaskHasEnded) {
  struct Case {
    size_t threads, thrower;
  };
  for (const Case c : {Case{0, 0}, Case{0, 7}, Case{3, 0}, Case{3, 7}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, task " << c.thrower << " throws");
    WorkerPool pool({.threads = c.threads});
    std::vector<std::atomic<int>> runs(20);
    std::atomic<int> ended{0};
    EXPECT_THROW(pool.forkJoin(runs.size(), 4,
                               [&](size_t i) {
                                 ++runs[i];
                                 if (i == c.thrower) throw std::bad_alloc();
                                 std::this_thread::yield();
                                 ++ended;
                               }),
                 std::bad_alloc);
    EXPECT_EQ(ended.load(), 19);
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

TEST(WorkerPool, ManyCallersShareNoMoreThanItsThreadsWhichEndWhenIdle) {
  constexpr size_t kThreads = 3, kCallers = 8;
  WorkerPool pool({.threads = kThreads, .idleThreadTimeout = std::chrono::milliseconds(1)});
  std::atomic<size_t> mostThreads{0}, running{0}, mostRunning{0};
  std::atomic<size_t> done{0};
  {
    std::vector<std::jthread> callers;
    for (size_t c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int round = 0; round < 50; ++round) {
          pool.forkJoin(16, [&](size_t) {
            noteMost(mostRunning, ++running);
            noteMost(mostThreads, pool.threads());
            std::this_thread::yield();
            --running;
            ++done;
          });
        }
      });
    }
  }
  EXPECT_EQ(done.load(), kCallers * 50 * 16);
  EXPECT_LE(mostThreads.load(), kThreads);
  EXPECT_LE(mostRunning.load(), kCallers + kThreads);
  // Spins without sleeping, for a bounded time: idle workers leave within a millisecond.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace common
