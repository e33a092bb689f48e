#pragma once
// How the process gets the memory of large results, so that domain code names only LargeVector<T>
// or LargeString. The allocator below sends blocks by size: small ones to the ordinary allocator,
// middle ones to the block cache (block_cache.h), large ones to mappings of their own, on the
// page size huge_pages.h picks.
//   memory::LargeVector<Row> rows;   // a large one is a mapping of its own, freed at once
// Thread-safe: the allocator holds no state; the cache behind it guards its own.

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/memory/huge_pages.h"
#include "common/memory/memory_budget.h"

namespace common::memory {

namespace detail {
// Blocks below kHugePageBytes but not small, kept for reuse a few seconds after they are freed
// (blockCache()). nullptr when the system refuses.
inline constexpr size_t kReusedBlockBytes = size_t{64} << 10;
void* takeReusedBlock(size_t bytes);
void keepReusedBlock(void* p, size_t bytes) noexcept;
}  // namespace detail

// An allocator for containers that can grow large (rows, frame columns): small blocks come from the
// ordinary allocator, large ones from detail::mapLarge, so that a large buffer gets the page size
// huge_pages.h picks and freeing it gives the memory back at once, and those in
// between are kept a few seconds for the next query's buffers of their size. Blocks that are not
// small are charged to the process's memory budget while they are in use; one it has no room
// for throws BudgetExceeded.
template <class T>
struct LargeAllocator {
  using value_type = T;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < detail::kReusedBlockBytes) return std::allocator<T>().allocate(n);
    if (!processBudget().take(bytes)) throw BudgetExceeded();
    void* p = bytes < kHugePageBytes ? detail::takeReusedBlock(bytes) : detail::mapLarge(bytes);
    if (p == nullptr) {
      processBudget().give(bytes);
      throw std::bad_alloc();
    }
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < detail::kReusedBlockBytes) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    if (bytes < kHugePageBytes) {
      detail::keepReusedBlock(p, bytes);
    } else {
      detail::unmapLarge(p, bytes);
    }
    processBudget().give(bytes);
  }

  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

// A LargeAllocator whose containers leave new elements of trivial types unwritten where the
// standard containers would zero them (vector::resize(n)): for buffers whose new elements are
// written right after, where the zeros would only touch every page once more.
template <class T>
struct UnzeroedLargeAllocator : LargeAllocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnzeroedLargeAllocator<U>;
  };

  UnzeroedLargeAllocator() = default;
  template <class U>
  UnzeroedLargeAllocator(const UnzeroedLargeAllocator<U>&) {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;  // default-initialized: no bytes written for trivial types
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const UnzeroedLargeAllocator&, const UnzeroedLargeAllocator&) { return true; }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;
template <class T>
using UnzeroedLargeVector = std::vector<T, UnzeroedLargeAllocator<T>>;
using LargeString = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;

}  // namespace common::memory
