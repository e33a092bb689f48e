// The process's memory budget: what it lets through, what it refuses, and its default from the
// cgroup's or the machine's memory.
#include "common/memory/memory_budget.h"

#include <chrono>

#include <gtest/gtest.h>

#include "common/memory/large_allocator.h"

namespace common::memory {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudget, LeasesHoldTheirBytesUntilTheyGoAndNeverPassTheLimit) {
  MemoryBudget budget(10 << 20);
  {
    // The leases give their bytes back to `budget` when they end, so it has to outlive them.
    BudgetLease a(budget), b(budget);
    EXPECT_TRUE(a.growTo(6 << 20));
    EXPECT_FALSE(b.growTo(5 << 20)) << "6 + 5 MiB pass 10 MiB";
    EXPECT_EQ(b.bytes(), 0u);
    // The refused call left b with nothing, and 6 + 4 MiB reach the limit exactly, which is
    // allowed.
    EXPECT_TRUE(b.growTo(4 << 20));
    EXPECT_TRUE(a.growTo(1 << 20)) << "less than held: nothing more taken";
    EXPECT_EQ(budget.used(), size_t{10} << 20);
    // The bytes change owner without being charged again; the 0 after the block shows that they
    // are given back once.
    BudgetLease moved = std::move(a);
    EXPECT_EQ(budget.used(), size_t{10} << 20);
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_FALSE(budget.take(size_t{11} << 20)) << "more than the whole budget is refused at once";
  EXPECT_TRUE(MemoryBudget(0).take(SIZE_MAX)) << "no limit";
}

TEST(MemoryBudget, LargeBlocksAreChargedToTheProcessBudgetAndRefusedPastIt) {
  // This budget is shared by the whole process, so the test sets it back to 0 at its end;
  // otherwise later tests would run under 8 MiB.
  processBudget().configure(8 << 20, 0ms);
  {
    LargeVector<char> small(1000);
    EXPECT_EQ(processBudget().used(), 0u) << "small blocks are not charged";
    LargeVector<char> large(4 << 20);
    EXPECT_EQ(processBudget().used(), size_t{4} << 20);
    // 4 + 6 MiB pass 8 MiB; the failed vector must leave no charge behind.
    EXPECT_THROW(LargeVector<char>(6 << 20), BudgetExceeded);
    EXPECT_EQ(processBudget().used(), size_t{4} << 20);
  }
  EXPECT_EQ(processBudget().used(), 0u);
  processBudget().configure(0, 0ms);
}

TEST(MemoryBudget, DefaultsToHalfOfTheCgroupLimitElseOfPhysicalMemory) {
  struct Case {
    std::optional<std::string_view> cgroup;
    size_t physical, budget;
  };
  // The smaller of the two sizes is halved: a 2 MiB cgroup limit gives 1 MiB, while 16 MiB is more
  // than the 8 MiB machine has and gives 4 MiB. Text that is no number counts as no limit.
  const Case cases[] = {
      {std::nullopt, 8 << 20, 4 << 20}, {"max\n", 8 << 20, 4 << 20},     {"2097152\n", 8 << 20, 1 << 20},
      {"16777216", 8 << 20, 4 << 20},   {"garbage", 8 << 20, 4 << 20},
  };
  for (const Case& c : cases) EXPECT_EQ(defaultBudgetBytes(c.cgroup, c.physical), c.budget) << c.cgroup.value_or("-");
  // This reads the real host, so no exact value can be expected.
  EXPECT_GT(defaultBudgetBytes(), 0u);
  EXPECT_EQ(budgetExceededText(size_t{512} << 20),
            "the plugin's memory budget of 512 MiB is in use by other queries; try again or narrow the query");
}

}  // namespace
}  // namespace common::memory
