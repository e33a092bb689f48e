#pragma once
// Runs plugin calls on a bounded set of worker threads and queues the excess, so that a burst of
// calls costs queue entries, not threads and connections. Calls belong to groups (one per data
// source instance): no group runs more than its share of the workers, so one whose calls hang
// cannot starve the others, and the next call taken is the oldest of the group running fewest,
// so groups take turns. A queued call is
// refused instead of run when its caller gives up, when it has waited longer than the queue
// timeout, or when the queue stops; every call can be cancelled at once (the plugin is stopping).
//   sdk::CallQueue queue({.maxRunning = 64});
//   queue.submit({.source = source, .run = [] { ... }, .refuse = [](const sdk::CallQueue::Refused&) { ... },
//                 .group = "org 1/data source abc"});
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
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sdk {

// The name of a worker thread, as /proc/PID/task/*/comm shows it.
inline constexpr const char* kWorkerThreadName = "call-worker";

struct CallQueueOptions {
  size_t maxRunning = 64;                       // calls in progress at once; at least 1
  std::chrono::milliseconds queueTimeout{60'000};  // longest wait for a worker
  // The most calls of one group in progress at once, as a percentage of maxRunning (at least
  // one call); 100 lets a group take every worker.
  size_t groupSharePercent = 50;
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
  // Why a call was refused, and how busy the queue was then.
  struct Refused {
    Refusal why;
    std::chrono::milliseconds waited{0};
    size_t groupRunning = 0;  // calls of the refused call's group in progress
    size_t running = 0;       // calls in progress, of every group
    size_t groupLimit = 0;    // the most calls of one group in progress at once
  };
  struct Call {
    std::stop_source source;  // the call's cancellation; cancelAll() stops it too
    std::function<void()> run;
    std::function<void(const Refused&)> refuse;
    std::string group;  // calls of one data source instance share a group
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
  // With mu_ held: the next call a worker may take (the oldest of the group with the fewest calls
  // in progress, among groups below their limit), or queue_.end().
  std::deque<EntryPtr>::iterator nextRunnable();
  size_t runningOf(const std::string& group) const;  // with mu_ held
  Refused refusal(const Entry& entry, Refusal why) const;  // with mu_ held

  const CallQueueOptions options_;
  mutable std::mutex mu_;
  std::condition_variable workReady_;  // a call was queued, or the queue stops
  std::condition_variable keeperWake_;  // a deadline, a cancel, an ended worker, or the stop
  std::condition_variable drained_;     // the last running call returned
  std::deque<EntryPtr> queue_;
  std::list<std::stop_source> running_;  // of the calls in progress
  std::unordered_map<std::string, size_t> runningByGroup_;  // groups with calls in progress only
  const size_t groupLimit_;
  std::list<std::thread> workers_;
  std::vector<std::thread::id> ended_;  // workers that left and wait to be joined
  size_t alive_ = 0;                    // workers not yet left
  size_t idle_ = 0;                     // of those, waiting for a call
  bool stopping_ = false;
  bool refusing_ = false;  // cancelAll() has run
  std::thread keeper_;  // last: starts once the members it uses exist
};

}  // namespace sdk
