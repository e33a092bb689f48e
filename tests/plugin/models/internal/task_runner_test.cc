/*
 * Runs small batches through runTasks and checks how often each task runs, which thread takes the
 * first, and that a task's exception reaches the caller.
 */
#include "plugin/models/internal/task_runner.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <new>
#include <thread>

namespace plugin::internal {
namespace {

TEST(RunTasks, RunsEachTaskOnceWithTheFirstOnTheCallingThread) {
  for (size_t count = 1; count <= kMaxTasks; ++count) {
    SCOPED_TRACE(count);
    std::array<std::atomic<int>, kMaxTasks> runs{};
    std::thread::id first;
    runTasks(count, [&](size_t i) {
      if (i == 0) first = std::this_thread::get_id();
      ++runs[i];
    });
    EXPECT_EQ(first, std::this_thread::get_id());
    // Slots from `count` up must stay 0: with a count of 1, a run of task 1 would show here.
    for (size_t i = 0; i < kMaxTasks; ++i) EXPECT_EQ(runs[i].load(), i < count ? 1 : 0) << i;
  }
}

TEST(RunTasks, RethrowsWhatATaskThrewOnceAllHaveEnded) {
  std::array<std::atomic<int>, kMaxTasks> runs{};
  EXPECT_THROW(runTasks(3,
                        [&](size_t i) {
                          ++runs[i];
                          if (i == 2) throw std::bad_alloc();
                        }),
               std::bad_alloc);
  // Task 2 counts itself before it throws, so 3 means the other two ran as well.
  EXPECT_EQ(runs[0] + runs[1] + runs[2], 3);
}

}  // namespace
}  // namespace plugin::internal
