#pragma once
// Runs plugin calls on a bounded set of worker threads and queues the excess in arrival order, so
// that a burst of calls costs queue entries, not threads and connections. A queued call is
// refused instead of run when its caller gives up, when it has waited longer than the queue
// timeout, or when the queue stops; every call can be cancelled at once (the plugin is stopping).
//   sdk::CallQueue queue({.maxRunning = 64});
//   queue.submit({.source = source, .run = [] { ... }, .refuse = [](sdk::CallQueue::Refusal) { ... }});
// Thread-safe. Starts up to `maxRunning` worker threads as calls arrive; a worker idle for
// `idleThreadTimeout` ends, so an idle plugin holds none. One more thread keeps the queue's
// deadlines and joins the workers that ended. `run` and `refuse` run on those threads, never
// while the queue's lock is held; exactly one of them runs for each submitted call.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace sdk {

// The name of a worker thread, as /proc/PID/task/*/comm shows it.
inline constexpr const char* kWorkerThreadName = "call-worker";

struct CallQueueOptions {
  size_t maxRunning = 64;                       // calls in progress at once; at least 1
  std::chrono::milliseconds queueTimeout{60'000};  // longest wait for a worker
  std::chrono::milliseconds idleThreadTimeout{2'000};
  // Runs on the keeper thread each time the last worker has ended: nothing runs or waits, so
  // memory the calls freed can go back to the system.
  std::function<void()> onIdle = {};
};

class CallQueue {
 public:
  enum class Refusal {
    Cancelled,     // the call's source was stopped while it waited
    TimedOut,      // it waited longer than the queue timeout
    ShuttingDown,  // the queue stopped first
  };
  struct Call {
    std::stop_source source;  // the call's cancellation; cancelAll() stops it too
    std::function<void()> run;
    std::function<void(Refusal)> refuse;
  };

  explicit CallQueue(CallQueueOptions options);
  // Refuses what still waits, waits for the calls in progress and joins every thread.
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  void submit(Call call);
  // Stops the source of every call in progress or waiting; waiting ones are then refused, and so
  // is every call submitted from now on (the plugin is stopping).
  void cancelAll();
  // Refuses later calls and those waiting, and returns once the calls in progress have returned.
  void stop();

  struct Counts {
    size_t running = 0;
    size_t queued = 0;
    size_t threads = 0;  // worker threads alive
  };
  Counts counts() const;

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  void work();
  void keep();
  void startWorker();  // with mu_ held

  const CallQueueOptions options_;
  mutable std::mutex mu_;
  std::condition_variable workReady_;  // a call was queued, or the queue stops
  std::condition_variable keeperWake_;  // a deadline, a cancel, an ended worker, or the stop
  std::condition_variable drained_;     // the last running call returned
  std::deque<EntryPtr> queue_;
  std::list<std::stop_source> running_;  // of the calls in progress
  std::list<std::thread> workers_;
  std::vector<std::thread::id> ended_;  // workers that left and wait to be joined
  size_t alive_ = 0;                    // workers not yet left
  size_t idle_ = 0;                     // of those, waiting for a call
  bool stopping_ = false;
  bool refusing_ = false;  // cancelAll() has run
  std::thread keeper_;  // last: starts once the members it uses exist
};

}  // namespace sdk
