#pragma once
// Runs the queries of one data request at the same time, a bounded number at once, so that a
// panel with several queries waits for the slowest of them rather than for their sum.
//   plugin::runSideBySide(queries.size(), kMaxQueriesAtOnce, [&](size_t i) { out[i] = run(i); });
// Starts at most `maxAtOnce - 1` threads besides the calling one; each takes the next task not
// yet taken until none is left, and all are joined before the call returns. A thread that cannot
// be had (no thread, no memory for one) leaves its share to the others, the calling thread at
// least, so the outcome never depends on threads being available. Tasks must touch disjoint
// data; an exception a task throws is rethrown once all have ended (the first one only).

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace plugin {

// At most this many queries of one request run at once, as the Go SDK's concurrent helper.
inline constexpr size_t kMaxQueriesAtOnce = 10;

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
  try {
    helpers.reserve(wanted > 0 ? wanted - 1 : 0);
    for (size_t t = 1; t < wanted; ++t) helpers.emplace_back(drain);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  drain();
  for (std::jthread& h : helpers) h.join();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace plugin
