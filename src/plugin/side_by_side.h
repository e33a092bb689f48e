#pragma once
// Runs the queries of one data request at the same time, a bounded number at once, so that a
// panel with several queries waits for the slowest of them rather than for their sum.
//   plugin::runSideBySide(queries.size(), kMaxQueriesAtOnce, [&](size_t i) { out[i] = run(i); });
// Starts at most `maxAtOnce - 1` threads besides the calling one, and only while the process-wide
// budget of such threads lasts (kMaxHelperThreads, shared by every request, so that the threads
// of the plugin stay bounded whatever the calls in progress ask for); each takes the next task
// not yet taken until none is left, and all are joined before the call returns. A thread that cannot
// be had (no thread, no memory for one) leaves its share to the others, the calling thread at
// least, so the outcome never depends on threads being available. Tasks must touch disjoint
// data; an exception a task throws is rethrown once all have ended (the first one only).

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

namespace plugin {

// At most this many queries of one request run at once, as the Go SDK's concurrent helper.
inline constexpr size_t kMaxQueriesAtOnce = 10;
// Helper threads of all requests together; beyond them a request's queries share fewer threads.
inline constexpr ptrdiff_t kMaxHelperThreads = 64;

// The budget of helper threads, shared by the whole process.
inline std::counting_semaphore<kMaxHelperThreads>& helperThreadBudget() {
  static std::counting_semaphore<kMaxHelperThreads> budget(kMaxHelperThreads);
  return budget;
}

template <class Task>
void runSideBySide(size_t count, size_t maxAtOnce, const Task& task) {
  std::atomic<size_t> next{0};
  std::mutex thrownMu;
  std::exception_ptr thrown;
  auto drain = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard lock(thrownMu);
        if (!thrown) thrown = std::current_exception();
      }
    }
  };
  std::vector<std::jthread> helpers;
  const size_t wanted = (count < maxAtOnce ? count : maxAtOnce);
  size_t budgeted = 0;
  try {
    helpers.reserve(wanted > 0 ? wanted - 1 : 0);
    for (size_t t = 1; t < wanted && helperThreadBudget().try_acquire(); ++t) {
      ++budgeted;
      helpers.emplace_back(drain);
    }
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  drain();
  for (std::jthread& h : helpers) h.join();
  helperThreadBudget().release(static_cast<ptrdiff_t>(budgeted));
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace plugin
