/*
 * Counts bytes against a limit shared by all holders; no memory is allocated here. A charge goes
 * through MemoryBudget::take, which may block until give makes room, and a BudgetLease remembers
 * how much it took so that the same amount goes back once. The count, limit and wait are read and
 * written under the budget's mutex, while a lease has no lock of its own. The default limit is
 * worked out from the cgroup and physical memory.
 */
#include "common/memory/memory_budget.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "sdk/platform/memory_size.h"

namespace common::memory {

MemoryBudget::MemoryBudget(size_t limit, std::chrono::milliseconds wait) : limit_(limit), wait_(wait) {}

bool MemoryBudget::take(size_t bytes) {
  std::unique_lock lock(mu_);
  // Subtracts from the limit rather than adding to `used_`, as the sum could wrap; checking `bytes
  // <= limit_` first keeps the subtraction from wrapping too.
  const auto fits = [&] { return limit_ == 0 || (bytes <= limit_ && used_ <= limit_ - bytes); };
  if (!fits()) {
    // More than the whole budget never fits: refused at once.
    if (bytes > limit_ || !room_.wait_for(lock, wait_, fits)) return false;
  }
  used_ += bytes;
  return true;
}

void MemoryBudget::give(size_t bytes) noexcept {
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(bytes, used_);
  }
  // Wakes every waiter, since each waits for a different amount: a single one woken might still
  // not fit while another would.
  room_.notify_all();
}

void MemoryBudget::configure(size_t limit, std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  wait_ = wait;
}

size_t MemoryBudget::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

size_t MemoryBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

MemoryBudget& processBudget() {
  static MemoryBudget budget;
  return budget;
}

std::string budgetExceededText(size_t limit) {
  return "the plugin's memory budget of " + std::to_string(limit >> 20) +
         " MiB is in use by other queries; try again or narrow the query";
}

BudgetLease::BudgetLease(BudgetLease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BudgetLease& BudgetLease::operator=(BudgetLease&& other) noexcept {
  if (this != &other) {
    // Gives back the old charge first; once `bytes_` is overwritten, nothing would remember it.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BudgetLease::growTo(size_t bytes) {
  if (budget_ == nullptr || bytes <= bytes_) return true;
  // Only the difference is charged: growing from 10 to 25 takes 15. `bytes_` changes after that
  // succeeds, so a refusal leaves the lease as it was.
  if (!budget_->take(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void BudgetLease::shrinkBy(size_t bytes) noexcept {
  bytes = std::min(bytes, bytes_);
  if (budget_ != nullptr && bytes > 0) budget_->give(bytes);
  bytes_ -= bytes;
}

void BudgetLease::release() noexcept {
  if (budget_ != nullptr && bytes_ > 0) budget_->give(bytes_);
  bytes_ = 0;
}

size_t defaultBudgetBytes(std::optional<std::string_view> cgroupMax, size_t physicalBytes) {
  size_t total = physicalBytes;
  if (cgroupMax) {
    std::string_view text = *cgroupMax;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    size_t limit = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    // The whole text must be a number, so "max" keeps the physical size, as does a limit above it.
    if (ec == std::errc() && end == text.data() + text.size() && limit > 0 && limit < total) total = limit;
  }
  return total / 2;
}

size_t defaultBudgetBytes() {
  size_t physical = sdk::platform::physicalMemoryBytes();
  // Where addresses are 32 bits wide the address space bounds the process before memory does.
  if constexpr (sizeof(void*) < 8) physical = std::min<size_t>(physical == 0 ? SIZE_MAX : physical, size_t{3} << 30);
  // Physical size unknown: 0, which a MemoryBudget takes as no limit.
  if (physical == 0) return 0;
  const std::optional<std::string> cgroup = sdk::platform::cgroupMemoryMax();
  return defaultBudgetBytes(cgroup ? std::optional<std::string_view>(*cgroup) : std::nullopt, physical);
}

}  // namespace common::memory
