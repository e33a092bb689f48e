#pragma once
// Best-effort work that nobody waits for, such as the request that cancels a given-up query on
// its service: run on a few threads of its own, so that the call which gave up returns at once
// and its worker is free. Bounded: a task posted while maxQueued others wait is dropped. At
// shutdown no task is taken any more; those posted still run until the deadline, then the
// running ones see their stop token stopped (an HTTP exchange ends at once), the rest are
// dropped, and the threads are joined.
//   if (!sdk::backgroundTasks().post([req](std::stop_token stop) { ... })) log.debug("dropped");
// Thread-safe; `mu_` guards the queue and the threads, and is never held while a task runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace sdk {

struct BackgroundTasksOptions {
  size_t threads = 8;      // started as tasks come, then kept
  size_t maxQueued = 128;  // tasks waiting for a thread
};

class BackgroundTasks {
 public:
  using Task = std::function<void(std::stop_token)>;

  explicit BackgroundTasks(BackgroundTasksOptions options);
  ~BackgroundTasks();  // shutdown() with no time left
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Queues `task`; false when it was dropped (the queue is full, no thread could start, or the
  // tasks are shut down).
  bool post(Task task);

  // Takes no task any more, lets those queued and running go on until `deadline`, then stops the
  // running ones' tokens, drops the rest and joins the threads. Later calls return at once.
  void shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  void work();

  const BackgroundTasksOptions options_;
  std::mutex mu_;
  std::condition_variable ready_;    // a task was queued, or the tasks shut down
  std::condition_variable drained_;  // nothing queued or running any more
  std::deque<Task> queue_;
  size_t running_ = 0;
  size_t idle_ = 0;  // threads waiting for a task
  bool closed_ = false;
  std::stop_source cut_;  // stopped once shutdown's deadline has passed
  std::vector<std::thread> threads_;
};

// The process's own, which the host's stop path shuts down within the stop grace. Made on first
// use and never destroyed, so no task can outlive it at exit.
BackgroundTasks& backgroundTasks();

}  // namespace sdk
