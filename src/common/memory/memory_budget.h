#pragma once
// One budget for the memory the queries of the whole process hold in flight (bodies as they
// arrive, rows and frame columns as they are built), so that many large answers at once fail
// one by one with a clear text instead of the kernel ending the plugin for every user.
//   memory::BudgetLease held(memory::processBudget());
//   if (!held.growTo(body.size())) return memory::budgetExceededText(memory::processBudget().limit());
// A block that would pass the budget waits up to the budget's wait for another query to give
// room back, then is refused. Thread-safe: the counts are guarded by the budget's mutex.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace common::memory {

class MemoryBudget {
 public:
  // `limit` bytes in all; 0: no limit. `wait`: how long a charge waits for room.
  explicit MemoryBudget(size_t limit = 0, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes`, waiting for room as long as the budget's wait; false when none came.
  bool take(size_t bytes);
  void give(size_t bytes) noexcept;

  // Changes the limit and the wait; for start-up, before queries run.
  void configure(size_t limit, std::chrono::milliseconds wait);
  size_t limit() const;
  size_t used() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable room_;  // bytes were given back
  size_t limit_;
  std::chrono::milliseconds wait_;
  size_t used_ = 0;
};

// The budget every query of the process charges; without configure(), no limit.
MemoryBudget& processBudget();

// Thrown by what allocates query memory (LargeAllocator) when the budget has no room: a
// bad_alloc, so that whatever handles running out of memory handles this too.
class BudgetExceeded : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "memory budget exceeded"; }
};

// "the plugin's memory budget of N MiB is in use by other queries; try again or narrow the query"
std::string budgetExceededText(size_t limit);

// Bytes held against a budget, given back when it goes. Move-only.
class BudgetLease {
 public:
  BudgetLease() = default;
  explicit BudgetLease(MemoryBudget& budget) : budget_(&budget) {}
  BudgetLease(BudgetLease&& other) noexcept;
  BudgetLease& operator=(BudgetLease&& other) noexcept;
  ~BudgetLease() { release(); }

  // Holds `bytes` in all (no less than now); false, holding what it held, when the budget refused.
  bool growTo(size_t bytes);
  // Gives back `bytes` of what it holds (all of it, when that is more).
  void shrinkBy(size_t bytes) noexcept;
  void release() noexcept;
  size_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

// Half of the memory the process may use: the cgroup's memory.max when it sets one (a container,
// a systemd unit), else the machine's physical memory. `cgroupMax` is the text of memory.max
// ("max" or a number), absent where there is none.
size_t defaultBudgetBytes(std::optional<std::string_view> cgroupMax, size_t physicalBytes);
// The same for this process (sdk/platform/memory_size.h).
size_t defaultBudgetBytes();

}  // namespace common::memory
