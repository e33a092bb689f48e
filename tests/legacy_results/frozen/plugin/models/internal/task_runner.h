#pragma once
// Inside the models library only: the one place a query's work is spread over threads (a large
// body parsed in parts, a large table filled by column groups).
//   runTasks(groups, [&](size_t g) { fill(g); });   // g = 0 on the calling thread
// Starts count - 1 threads and joins them before it returns; a task whose thread cannot be had
// (no thread, no memory for one) runs on the calling thread instead, so the outcome never depends
// on threads being available. The tasks must touch disjoint data.

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace plugin::internal {

inline constexpr size_t kMaxTasks = 4;

// Runs task(0) .. task(count - 1), count <= kMaxTasks, and rethrows the first exception a task
// threw (out of memory, as on one thread) once all have ended. Needs no memory itself.
template <class Task>
void runTasks(size_t count, const Task& task) {
  std::array<std::exception_ptr, kMaxTasks> thrown;
  auto run = [&](size_t i) {
    try {
      task(i);
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  };
  std::array<std::thread, kMaxTasks> workers;
  for (size_t i = 1; i < count && i < kMaxTasks; ++i) {
    try {
      workers[i] = std::thread(run, i);
    } catch (const std::system_error&) {
      run(i);
    } catch (const std::bad_alloc&) {
      run(i);
    }
  }
  run(0);
  for (std::thread& w : workers)
    if (w.joinable()) w.join();
  for (const std::exception_ptr& e : thrown)
    if (e) std::rethrow_exception(e);
}

}  // namespace plugin::internal
